#pragma once
// The client's commands and options, written down once: the parser, --help,
// the man page's option list and the bash completion are all made from these
// tables, so none of them can leave an option out.
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace cli {

// What the options set, before they are checked.
struct OptionValues {
  std::string bus, timeout, file, payload;
  unsigned concurrency = 1024;
  bool json = false, all = false, quiet = false, verbose = false, noProgress = false,
       ipv6First = false;
  std::string send1, expect1, reject1, send2, expect2, reject2, send3, expect3, reject3;
  bool skipFirstExpect = false, noInitialSend = false;
  bool tls = false, insecure = false;
  unsigned starttls = 0, minCertDays = 0;  // 0: not given
  std::string sni, ca;
};

// The commands an option belongs to, as bits; none: the main program's
// options, taken before or after any command.
enum CommandBits : unsigned {
  kTcp = 1,
  kUdp = 2,
  kNetbios = 4,
  kSend = 8,
  kCall = 16,
};

// Help and version: answered by the parser itself, bound to no value.
enum class ParserOption { Help, Version };

struct OptionDef {
  const char* names;  // as CLI11 spells them: "-c,--concurrency"
  const char* value;  // what --help calls the value ("N", "FILE"); nullptr: a flag
  const char* help;   // one line of --help
  const char* more;   // what the man page adds to help (nullptr: nothing)
  unsigned commands;  // CommandBits; 0: every command
  std::variant<ParserOption, std::string OptionValues::*, unsigned OptionValues::*,
               bool OptionValues::*>
      bind;
  unsigned min = 0, max = 0;  // a number's accepted range
  bool required = false;      // the command needs it
  // Appended to help: limits and defaults that live in the code elsewhere.
  std::string (*note)() = nullptr;
};

struct CommandDef {
  const char* name;
  unsigned bit;
  const char* arg;      // the parser's name of one argument: "TARGET"
  const char* args;     // as usage shows them: "TARGET..."
  const char* argHelp;  // what one argument is
  const char* help;     // one line
  bool argsRequired;    // CLI11 itself refuses the command without them
};

std::span<const OptionDef> optionTable();
std::span<const CommandDef> commandTable();

// The option one of whose names is name; nullptr: none.
const OptionDef* findOption(std::string_view name);
// The commands of CommandBits by name: "tcp and udp".
std::string commandsNamed(unsigned bits);
// The names of an option one by one ("-c", "--concurrency").
std::vector<std::string> optionNames(const OptionDef& option);
// Whether name (e.g. "-t" or "--timeout") is one of option's names.
bool optionHasName(const OptionDef& option, std::string_view name);
// As a person reads them: "-c, --concurrency N".
std::string optionLabel(const OptionDef& option);
// help, the default and range of a number appended: "... default 1024 (1-65000)".
std::string optionHelp(const OptionDef& option);

// --help of the main program (command null) or of one command.
std::string helpText(const CommandDef* command);

// The man page's option list (roff), grouped by the commands that take them.
std::string manOptions();
// The bash completion script: commands, then the options of the command.
std::string bashCompletion();

}  // namespace cli
