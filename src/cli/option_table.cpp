#include "cli/option_table.hpp"

#include <cctype>
#include <sstream>

#include "protocol/fields.hpp"
#include "protocol/probe_script.hpp"
#include "service/environment.hpp"
#include "support/duration.hpp"

namespace cli {

namespace {

using V = OptionValues;

// In the largest whole unit: 5000 ms as "5s", a day as "24h".
std::string durationText(uint32_t ms) {
  if (ms % 3600000 == 0) return std::to_string(ms / 3600000) + "h";
  if (ms % 60000 == 0) return std::to_string(ms / 60000) + "m";
  if (ms % 1000 == 0) return std::to_string(ms / 1000) + "s";
  return std::to_string(ms) + "ms";
}

std::string timeoutNote() {
  return ", at most " + durationText(support::kMaxDurationMs) + "; default " +
         durationText(protocol::defaultTimeoutMs(CMD_NETBIOS_LOOKUP)) + " for netbios, " +
         durationText(protocol::defaultTimeoutMs(CMD_TCP_PROBE)) + " for tcp and udp";
}

constexpr unsigned kSteps = kTcp | kUdp;

const OptionDef kOptions[] = {
    {"-b,--bus", "URL",
     "bus URL (unix:/path, nats://host:port); default $SONDE_BUS, else in-process", nullptr, 0,
     &V::bus},
    {"-t,--timeout", "DURATION",
     "time limit per command: 1500, 1500ms, 1.5s, 2m (bare number = ms)", nullptr, 0, &V::timeout,
     0, 0, false, timeoutNote},
    {"-c,--concurrency", "N", "commands in flight at most; in-process, lowered to fit ulimit -n",
     "In-process, where each TCP or UDP probe in flight holds a descriptor, the soft descriptor "
     "limit is raised to the hard one, and a value that still does not fit is lowered, with one "
     "line on standard error saying so.",
     0, &V::concurrency, 1, 65000},
    {"-f,--file", "FILE",
     "more targets, one per line, '#' comments; '-' is standard input; read as they are sent",
     "Memory does not grow with the file. A regular file is checked through first; in a pipe, a "
     "bad line met while sending ends the sending, and is named after the summary (exit status "
     "2).",
     0, &V::file},
    {"-j,--json", nullptr, "print replies as JSON Lines, one object per reply (every reply)",
     nullptr, 0, &V::json},
    {"-a,--all", nullptr,
     "human form: a line for every reply (default with several targets: ok replies and errors, "
     "then the summary)",
     nullptr, 0, &V::all},
    {"-q,--quiet", nullptr, "no progress bar, no summary", nullptr, 0, &V::quiet},
    {"-v,--verbose", nullptr,
     "human form: received bytes on success, a name's address and, under each reply, what the "
     "probe did; netbios: MAC and the whole name table",
     nullptr, 0, &V::verbose},
    {"--no-progress", nullptr, "no progress bar", nullptr, 0, &V::noProgress},
    {"-6", nullptr, "host names resolve to IPv6 first (default: IPv4 first)", nullptr, 0,
     &V::ipv6First},
    {"-h,--help", nullptr, "print this help and exit (after a command: that command's help)",
     nullptr, 0, ParserOption::Help},
    {"--version", nullptr, "print the version and exit", nullptr, 0, ParserOption::Version},

    {"--send1", "S", "bytes sent at step 1 (C escapes)", nullptr, kSteps, &V::send1},
    {"--expect1", "RE", "RE2 pattern searched for in what came back at step 1", nullptr, kSteps,
     &V::expect1},
    {"--reject1", "RE", "RE2 pattern that fails the probe when found at step 1", nullptr, kSteps,
     &V::reject1},
    {"--send2", "S", "bytes sent at step 2 (C escapes)", nullptr, kSteps, &V::send2},
    {"--expect2", "RE", "RE2 pattern searched for in what came back at step 2", nullptr, kSteps,
     &V::expect2},
    {"--reject2", "RE", "RE2 pattern that fails the probe when found at step 2", nullptr, kSteps,
     &V::reject2},
    {"--send3", "S", "bytes sent at step 3 (C escapes)", nullptr, kSteps, &V::send3},
    {"--expect3", "RE", "RE2 pattern searched for in what came back at step 3", nullptr, kSteps,
     &V::expect3},
    {"--reject3", "RE", "RE2 pattern that fails the probe when found at step 3", nullptr, kSteps,
     &V::reject3},
    // Taken by udp too, so that the script's own rule answers them.
    {"--skip-first-expect", nullptr, "tcp: pass the first step untested", nullptr, kSteps,
     &V::skipFirstExpect},
    {"--no-initial-send", nullptr, "tcp: never send --send1 (for servers that speak first)",
     nullptr, kSteps, &V::noInitialSend},

    {"--tls", nullptr, "TLS from the connect (HTTPS, SMTPS, IMAPS, LDAPS)", nullptr, kTcp, &V::tls},
    {"--starttls", "N", "TLS once step N's expect has passed; the later steps go over it",
     "For protocols that switch to TLS on a command: SMTP, IMAP, POP3, FTP. A handshake or "
     "verification failure fails step N with the text tls: <reason>.",
     kTcp, &V::starttls, 1, 2},
    {"--sni", "NAME",
     "name sent as SNI and checked against the certificate; default: the host name the target "
     "was written with (none for an address: no name is checked)",
     nullptr, kTcp, &V::sni},
    {"--insecure", nullptr,
     "chain, name and date errors do not fail the probe; the certificate is still shown", nullptr,
     kTcp, &V::insecure},
    {"--ca", "FILE", "PEM certificates to trust instead of the system's store (at most 64 KiB)",
     "Read once, before anything is sent: a file that cannot be read or holds no certificate is "
     "a usage error.",
     kTcp, &V::ca},
    {"--min-cert-days", "N", "fail when the presented chain expires in fewer than N days", nullptr,
     kTcp, &V::minCertDays},

    {"--payload", "S", "datagram bytes (C escapes)", nullptr, kSend, &V::payload, 0, 0, true},
};

const CommandDef kCommands[] = {
    {"tcp", kTcp, "TARGET", "TARGET...", "HOST:PORTS (HOST: address, range, [IPv6] or name)",
     "TCP send/expect probe", false},
    {"udp", kUdp, "TARGET", "TARGET...", "HOST:PORTS (HOST: address, range, [IPv6] or name)",
     "UDP send/expect probe (--send1 is required)", false},
    {"netbios", kNetbios, "HOST", "HOST...", "IPv4 address, CIDR range, last-octet range or name",
     "NetBIOS node-status lookup", false},
    {"send", kSend, "TARGET", "TARGET...", "HOST:PORTS", "send one UDP datagram (never answered)",
     false},
    {"call", kCall, "FIELD", "ID=VALUE...", "a field by id and its value",
     "send any message, fields given by id", true},
};

constexpr const char* kFooter =
    "Patterns (--expect*, --reject*) are RE2 syntax, searched in multi-line mode. Byte strings "
    "take C escapes: \\r \\n \\t \\\\ \\0 \\xHH.\n"
    "Exit status: 0 every reply ok, 1 some not, 2 usage error or bus unreachable, 130 "
    "interrupted.\n";

constexpr size_t kWidth = 79;   // of a help line
constexpr size_t kColumn = 24;  // where the descriptions start

// text in lines of at most kWidth, each after indent spaces; the first
// line continues what line already holds.
void writeWrapped(std::ostream& out, std::string line, const std::string& text, size_t indent) {
  std::istringstream words(text);
  bool first = true;
  for (std::string word; words >> word;) {
    if (!first && line.size() + 1 + word.size() > kWidth) {
      out << line << "\n";
      line.assign(indent, ' ');
      first = true;
    }
    if (!first) line += ' ';
    line += word;
    first = false;
  }
  out << line << "\n";
}

// label, then text from kColumn.
void writeEntry(std::ostream& out, const std::string& label, const std::string& text) {
  std::string line = "  " + label;
  if (line.size() + 2 > kColumn) {
    out << line << "\n";
    line.clear();
  }
  line.resize(kColumn, ' ');
  writeWrapped(out, line, text, kColumn);
}

// Text as roff shows it as written.
std::string roff(const std::string& text) {
  std::string out;
  for (char c : text) {
    if (c == '\\')
      out += "\\e";
    else if (c == '-')
      out += "\\-";
    else
      out += c;
  }
  if (!out.empty() && (out[0] == '.' || out[0] == '\'')) out.insert(0, "\\&");
  return out;
}

void writeOptions(std::ostream& out, unsigned commands) {
  for (const OptionDef& o : optionTable())
    if (o.commands == commands || (commands != 0 && (o.commands & commands)))
      writeEntry(out, optionLabel(o), optionHelp(o));
}

}  // namespace

std::span<const OptionDef> optionTable() {
  return kOptions;
}
std::span<const CommandDef> commandTable() {
  return kCommands;
}

const OptionDef* findOption(std::string_view name) {
  for (const OptionDef& o : optionTable())
    if (optionHasName(o, name)) return &o;
  return nullptr;
}

std::string commandsNamed(unsigned bits) {
  std::vector<std::string> names;
  for (const CommandDef& c : commandTable())
    if (bits & c.bit) names.push_back(c.name);
  std::string s;
  for (size_t i = 0; i < names.size(); ++i)
    s += (i == 0 ? "" : i + 1 == names.size() ? " and " : ", ") + names[i];
  return s;
}

std::vector<std::string> optionNames(const OptionDef& option) {
  std::vector<std::string> names;
  std::string_view rest = option.names;
  while (!rest.empty()) {
    const size_t comma = rest.find(',');
    names.emplace_back(rest.substr(0, comma));
    rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
  }
  return names;
}

// Looked up for every word of the command line: no allocation.
bool optionHasName(const OptionDef& option, std::string_view name) {
  std::string_view rest = option.names;
  while (!rest.empty()) {
    const size_t comma = rest.find(',');
    if (rest.substr(0, comma) == name) return true;
    rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
  }
  return false;
}

std::string optionLabel(const OptionDef& option) {
  std::string label;
  for (const std::string& name : optionNames(option)) label += (label.empty() ? "" : ", ") + name;
  if (option.value) label += std::string(" ") + option.value;
  return label;
}

std::string optionHelp(const OptionDef& option) {
  std::string help = option.help;
  if (option.note) help += option.note();
  if (auto* number = std::get_if<unsigned OptionValues::*>(&option.bind)) {
    // 0 stands for "not given".
    if (const unsigned value = OptionValues{}.**number)
      help += "; default " + std::to_string(value);
    if (option.max)
      help += " (" + std::to_string(option.min) + "-" + std::to_string(option.max) + ")";
  }
  if (option.required) help += " (required)";
  return help;
}

std::string helpText(const CommandDef* command) {
  std::ostringstream out;
  if (!command) {
    out << "Usage: sonde [OPTIONS] COMMAND ARGS... [OPTIONS]\n";
    writeWrapped(out, "",
                 "Network probes through the sonde service: in this process, or through a sonded "
                 "on a bus.",
                 0);
    out << "\nCommands:\n";
    for (const CommandDef& c : commandTable())
      writeEntry(out, std::string(c.name) + " " + c.args, c.help);
    out << "\nOptions, before or after the command:\n";
    writeOptions(out, 0);
    out << "\nEnvironment:\n";
    for (const EnvironmentVariable& v : environmentVariables())
      if (v.readers & kReadBySonde) writeEntry(out, v.name, v.summary);
    out << "\nRun 'sonde COMMAND --help' for the options of a command.\n";
  } else {
    out << "Usage: sonde [OPTIONS] " << command->name << " " << command->args << " [OPTIONS]\n"
        << char(toupper(command->help[0])) << command->help + 1 << ".\n\nArguments:\n";
    writeEntry(out, command->args, command->argHelp);
    bool any = false;
    for (const OptionDef& o : optionTable()) any = any || (o.commands & command->bit);
    if (any) {
      out << "\nOptions of " << command->name << ":\n";
      writeOptions(out, command->bit);
    }
    out << "\nOptions of every command:\n";
    writeOptions(out, 0);
  }
  out << "\n";
  std::istringstream footer(kFooter);
  for (std::string paragraph; std::getline(footer, paragraph);) writeWrapped(out, "", paragraph, 0);
  return out.str();
}

std::string manOptions() {
  std::ostringstream out;
  bool first = true;
  unsigned group = 0;
  for (const OptionDef& o : optionTable()) {
    if (first || o.commands != group)
      out << ".SS " << (o.commands ? commandsNamed(o.commands) : "Every command") << "\n";
    first = false;
    group = o.commands;
    out << ".TP\n";
    const auto names = optionNames(o);
    for (size_t i = 0; i < names.size(); ++i)
      out << (i ? ", " : "") << "\\fB" << roff(names[i]) << "\\fR";
    if (o.value) out << " \\fI" << roff(o.value) << "\\fR";
    out << "\n" << roff(optionHelp(o)) << ".";
    if (o.more) out << " " << roff(o.more);
    out << "\n";
  }
  return out.str();
}

std::string bashCompletion() {
  auto join = [](const std::vector<std::string>& words, const char* sep) {
    std::string s;
    for (const auto& w : words) s += (s.empty() ? "" : sep) + w;
    return s;
  };
  std::vector<std::string> files, values, commands, global;
  for (const OptionDef& o : optionTable()) {
    for (const std::string& name : optionNames(o)) {
      if (o.value) (std::string(o.value) == "FILE" ? files : values).push_back(name);
      if (o.commands == 0) global.push_back(name);
    }
  }
  for (const CommandDef& c : commandTable()) commands.push_back(c.name);
  std::ostringstream out;
  out << "# bash completion for sonde, made from its option table: commands, then options.\n"
      << "_sonde() {\n"
      << "  local cur=${COMP_WORDS[COMP_CWORD]} prev=${COMP_WORDS[COMP_CWORD-1]}\n"
      << "  case $prev in\n"
      << "    " << join(files, " | ") << ") COMPREPLY=($(compgen -f -- \"$cur\")); return ;;\n"
      << "    " << join(values, " | ") << ") return ;;\n"
      << "  esac\n"
      << "  local command= w\n"
      << "  for w in \"${COMP_WORDS[@]:1:COMP_CWORD-1}\"; do\n"
      << "    case $w in " << join(commands, " | ") << ") command=$w ;; esac\n"
      << "  done\n"
      << "  local options=\"" << join(global, " ") << "\"\n"
      << "  case $command in\n";
  for (const CommandDef& c : commandTable()) {
    std::vector<std::string> own;
    for (const OptionDef& o : optionTable())
      if (o.commands & c.bit)
        for (const std::string& name : optionNames(o)) own.push_back(name);
    if (!own.empty()) out << "    " << c.name << ") options+=\" " << join(own, " ") << "\" ;;\n";
  }
  out << "  esac\n"
      << "  if [[ -z $command && $cur != -* ]]; then\n"
      << "    COMPREPLY=($(compgen -W \"" << join(commands, " ") << "\" -- \"$cur\"))\n"
      << "  else\n"
      << "    COMPREPLY=($(compgen -W \"$options\" -- \"$cur\"))\n"
      << "  fi\n"
      << "}\n"
      << "complete -F _sonde sonde\n";
  return out.str();
}

}  // namespace cli
