// What the client says about its options is made from one table: --help of
// the program and of each command, the man page's option list and the
// completion (install_test reads the installed page and script). Nothing
// there may leave out an option, or show one where it does not apply.
#include <gtest/gtest.h>

#include <map>
#include <regex>
#include <sstream>
#include <string>

#include "cli/option_table.hpp"
#include "service/environment.hpp"

namespace {

using cli::CommandDef;
using cli::OptionDef;

bool applies(const OptionDef& o, const CommandDef* command) {
  return o.commands == 0 || (command && (o.commands & command->bit));
}

// An option's entry: its label at the start of a line, then its text.
bool listed(const std::string& help, const OptionDef& o) {
  const std::string entry = "\n  " + cli::optionLabel(o);
  for (size_t at = help.find(entry); at != std::string::npos; at = help.find(entry, at + 1)) {
    const char next = help[at + entry.size()];
    if (next == ' ' || next == '\n') return true;
  }
  return false;
}

TEST(OptionHelp, EachHelpListsTheOptionsThatApplyAndNoOther) {
  std::vector<const CommandDef*> helps = {nullptr};
  for (const CommandDef& c : cli::commandTable()) helps.push_back(&c);
  for (const CommandDef* command : helps) {
    const std::string help = cli::helpText(command);
    SCOPED_TRACE(command ? command->name : "sonde");
    for (const OptionDef& o : cli::optionTable())
      EXPECT_EQ(listed(help, o), applies(o, command)) << cli::optionLabel(o) << "\n" << help;
    const std::string usage =
        command ? std::string("Usage: sonde [OPTIONS] ") + command->name + " " + command->args
                : "Usage: sonde [OPTIONS] COMMAND";
    EXPECT_EQ(help.rfind(usage, 0), 0u) << help;
    // As a person reads it: no parser's type names, lines that fit.
    EXPECT_FALSE(std::regex_search(help, std::regex("UINT|TEXT|\\[1 - "))) << help;
    std::istringstream lines(help);
    for (std::string line; std::getline(lines, line);) EXPECT_LE(line.size(), 79u) << line;
  }
}

// The variables the client reads, and only those, under its own help.
TEST(OptionHelp, ProgramHelpListsTheClientsVariables) {
  const std::string help = cli::helpText(nullptr);
  for (const EnvironmentVariable& v : environmentVariables())
    EXPECT_EQ(help.find("\n  " + std::string(v.name) + " ") != std::string::npos,
              (v.readers & kReadBySonde) != 0)
        << v.name << "\n"
        << help;
}

TEST(OptionHelp, LabelsAndTextsAsPeopleWriteThem) {
  struct Case {
    const char* names;
    const char* label;
    const char* help;  // the end of its text
  } cases[] = {
      {"-c,--concurrency", "-c, --concurrency N", "; default 1024 (1-65000)"},
      {"-v,--verbose", "-v, --verbose", "the whole name table"},
      {"-6", "-6", "(default: IPv4 first)"},
      {"--reject2", "--reject2 RE", "at step 2"},
      {"--payload", "--payload S", "(C escapes) (required)"},
  };
  for (const auto& c : cases) {
    const OptionDef* found = nullptr;
    for (const OptionDef& o : cli::optionTable())
      if (std::string(o.names) == c.names) found = &o;
    ASSERT_TRUE(found) << c.names;
    EXPECT_EQ(cli::optionLabel(*found), c.label);
    const std::string help = cli::optionHelp(*found), end = c.help;
    EXPECT_EQ(help.substr(help.size() - std::min(help.size(), end.size())), end) << help;
  }
}

// Each name of each option, as roff spells it, under a heading naming the
// commands that take it.
TEST(OptionHelp, ManPageListsEveryOptionUnderItsCommands) {
  const std::string man = cli::manOptions();
  std::string heading;
  std::map<std::string, std::string> headingOf;
  std::istringstream lines(man);
  for (std::string line; std::getline(lines, line);) {
    if (line.rfind(".SS ", 0) == 0) heading = line.substr(4);
    for (const OptionDef& o : cli::optionTable()) {
      bool all = true;
      for (const std::string& name : cli::optionNames(o)) {
        const std::string shown = std::regex_replace(name, std::regex("-"), "\\-");
        all = all && line.find("\\fB" + shown + "\\fR") != std::string::npos;
      }
      if (all && line.rfind("\\fB", 0) == 0) headingOf[o.names] = heading;
    }
  }
  for (const OptionDef& o : cli::optionTable()) {
    ASSERT_TRUE(headingOf.count(o.names)) << o.names << " missing from\n" << man;
    const std::string h = headingOf[o.names];
    if (o.commands == 0) {
      EXPECT_EQ(h, "Every command") << o.names;
    }
    for (const CommandDef& c : cli::commandTable())
      EXPECT_EQ(std::regex_search(h, std::regex(std::string("\\b") + c.name + "\\b")),
                (o.commands & c.bit) != 0)
          << o.names << " under " << h;
  }
}

}  // namespace
