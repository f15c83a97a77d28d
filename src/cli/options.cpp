#include "cli/options.hpp"

#include <unistd.h>

#include <CLI/CLI.hpp>
#include <algorithm>
#include <iostream>
#include <map>
#include <regex>
#include <variant>

#include "cli/call_fields.hpp"
#include "cli/escapes.hpp"
#include "cli/option_table.hpp"
#include "protocol/fields.hpp"
#include "protocol/probe_script.hpp"
#include "protocol/tls_request.hpp"
#include "support/duration.hpp"

#ifndef SONDE_VERSION
#define SONDE_VERSION "unknown"
#endif

namespace cli {

namespace {

// Options of the main program that take a value: needed to find the command
// word among the arguments when the parser could not.
bool takesValue(const std::string& arg) {
  for (const OptionDef& o : optionTable())
    if (o.commands == 0 && o.value && optionHasName(o, arg)) return true;
  return false;
}

std::string knownCommands() {
  std::string s;
  for (const CommandDef& c : commandTable()) {
    if (!s.empty()) s += ", ";
    s += c.name;
  }
  return s;
}

// Options of a command that take a value: a byte string or a pattern, which
// may look like anything.
bool takesText(const std::string& arg) {
  for (const OptionDef& o : optionTable())
    if (o.commands != 0 && o.value && optionHasName(o, arg)) return true;
  return false;
}

// CLI11 reads a word in brackets, such as [::1], as a list: it drops the
// brackets and splits at commas. A space after the bracket keeps the word
// whole; the target parser trims it.
std::vector<std::string> keepBracketedWords(int argc, char** argv) {
  std::vector<std::string> words(argv, argv + argc);
  for (int i = 1; i < argc; ++i) {
    std::string& w = words[i];
    if (takesValue(w) || takesText(w)) {
      ++i;
      continue;
    }
    if (w.size() >= 2 && w.front() == '[' && w.back() == ']') w += ' ';
  }
  return words;
}

// The first word that is neither an option nor an option's value.
std::string commandWord(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--") return i + 1 < argc ? argv[i + 1] : "";
    if (a.size() > 1 && a[0] == '-') {
      if (takesValue(a)) ++i;
      continue;
    }
    return a;
  }
  return "";
}

template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};
// Spelt out: clang 14 (the fuzz build's) does not deduce an aggregate's arguments.
template <class... F>
Overloaded(F...) -> Overloaded<F...>;

// One option of the table on app, bound to its value.
void addOption(CLI::App* app, const OptionDef& o, OptionValues& values) {
  std::visit(
      Overloaded{
          [&](ParserOption which) {
            if (which == ParserOption::Help)
              app->set_help_flag(o.names, o.help);
            else
              app->set_version_flag(o.names, "sonde " SONDE_VERSION, o.help);
          },
          [&](std::string OptionValues::*member) {
            auto* option = app->add_option(o.names, values.*member, o.help);
            if (o.required) option->required();
          },
          [&](unsigned OptionValues::*member) {
            auto* option = app->add_option(o.names, values.*member, o.help);
            if (o.max) option->check(CLI::Range(o.min, o.max));
          },
          [&](bool OptionValues::*member) { app->add_flag(o.names, values.*member, o.help); },
      },
      o.bind);
}

std::string optionName(protocol::ScriptItem item, size_t step) {
  const std::string n = std::to_string(step + 1);
  switch (item) {
    case protocol::ScriptItem::SkipFirstExpect:
      return "--skip-first-expect";
    case protocol::ScriptItem::NoInitialSend:
      return "--no-initial-send";
    case protocol::ScriptItem::Steps:
      return "steps";
    case protocol::ScriptItem::Send:
      return "--send" + n;
    case protocol::ScriptItem::Expect:
      return "--expect" + n;
    case protocol::ScriptItem::Reject:
      return "--reject" + n;
    case protocol::ScriptItem::Tls:
      return "--tls";
    case protocol::ScriptItem::StartTls:
      return "--starttls";
    case protocol::ScriptItem::ServerName:
      return "--sni";
    case protocol::ScriptItem::Insecure:
      return "--insecure";
    case protocol::ScriptItem::CaPem:
      return "--ca";
    case protocol::ScriptItem::MinCertDays:
      return "--min-cert-days";
  }
  return "";
}

// The script of the options, checked by the script's own rules; false with
// a reason on a bad escape or a broken rule.
bool scriptOf(const OptionValues& o, protocol::ProbeScript& script, std::string& error) {
  script.skipFirstExpect = o.skipFirstExpect;
  script.noInitialSend = o.noInitialSend;
  const std::string* steps[3][3] = {{&o.send1, &o.expect1, &o.reject1},
                                    {&o.send2, &o.expect2, &o.reject2},
                                    {&o.send3, &o.expect3, &o.reject3}};
  script.steps.resize(3);
  for (size_t i = 0; i < 3; ++i) {
    std::string why;
    auto bytes = decodeEscapes(*steps[i][0], why);
    if (!bytes) {
      error = optionName(protocol::ScriptItem::Send, i) + ": " + why;
      return false;
    }
    script.steps[i] = {*bytes, *steps[i][1], *steps[i][2]};
  }
  while (!script.steps.empty() && script.steps.back().send.empty() &&
         script.steps.back().expect.empty() && script.steps.back().reject.empty())
    script.steps.pop_back();
  protocol::TlsScript& tls = script.tls;
  tls.implicit = o.tls;
  if (o.starttls) tls.starttlsAfter = o.starttls;
  tls.serverName = o.sni;
  tls.insecure = o.insecure;
  if (o.minCertDays) tls.minCertDays = o.minCertDays;
  if (!o.ca.empty()) {
    std::string why;
    auto pem = protocol::readCaFile(o.ca, why);
    if (!pem) {
      error = optionName(protocol::ScriptItem::CaPem, 0) + ": " + why;
      return false;
    }
    tls.caPem = std::move(*pem);
  }
  if (auto problem = script.check(optionName)) {
    error = problem->text;
    return false;
  }
  return true;
}

// A file is read as its targets are sent. A regular one is checked through
// first, so that a bad line stops the run before anything is sent; a pipe
// is read up to its first target (none at all is a usage error).
bool openTargetFile(const std::string& path, bool netbios, Invocation& inv, std::string& error) {
  inv.file = TargetFile::open(path, netbios, error);
  if (!inv.file) return false;
  if (inv.file->rereadable()) {
    uint64_t targets = 0;
    if (!inv.file->check(targets, error)) return false;
    inv.fileTargets = targets;
    if (targets == 0) inv.file.reset();
    return true;
  }
  if (!inv.targets.empty()) return true;
  TargetEntry first;
  switch (inv.file->next(first, error, true)) {
    case TargetFile::Read::Entry:
      inv.targets.add(std::move(first));
      return true;
    case TargetFile::Read::End:
      inv.file.reset();
      return true;
    default:
      return false;
  }
}

// CLI11's words for an option out of place, an unknown one or a missing
// value, in ours: what is wrong and what would be right.
std::string explained(const std::string& what, const CommandDef* command) {
  static const std::regex extra("arguments? (?:was|were) not expected: (\\S+)");
  static const std::regex noValue("^(\\S+): 1 required .* missing$");
  std::smatch m;
  if (std::regex_search(what, m, extra)) {
    const std::string word = m[1];
    const OptionDef* o = findOption(word);
    if (o && command && o->commands && !(o->commands & command->bit))
      return word + " is not an option of " + command->name + " (only of " +
             commandsNamed(o->commands) + ")";
    if (!o && word.size() > 1 && word[0] == '-')
      return "unknown option '" + word + "' (see sonde --help, sonde COMMAND --help)";
    return "unexpected argument '" + word + "'";
  }
  if (std::regex_search(what, m, noValue)) {
    if (const OptionDef* o = findOption(m[1].str()))
      return m[1].str() + " needs a value (" + optionLabel(*o) + ")";
  }
  return what;
}

Parsed usageError(const std::string& what) {
  std::cerr << "sonde: " << what << std::endl;
  return Parsed{std::nullopt, 2};
}

}  // namespace

Parsed parseCommandLine(int argc, char** argv, const char* busFromEnv) {
  CLI::App app{"sonde: network probes through the sonde service", "sonde"};
  app.require_subcommand(1);
  // Options of the main program may also follow the command.
  app.fallthrough();
  OptionValues values;
  if (busFromEnv) values.bus = busFromEnv;
  for (const OptionDef& o : optionTable())
    if (o.commands == 0) addOption(&app, o, values);
  std::vector<std::string> targets, hosts, callFields;
  std::map<std::string, CLI::App*> commands;
  for (const CommandDef& c : commandTable()) {
    CLI::App* sub = app.add_subcommand(c.name, c.help);
    commands[c.name] = sub;
    std::vector<std::string>& args = c.bit == kNetbios ? hosts
                                     : c.bit == kCall  ? callFields
                                                       : targets;
    auto* positional = sub->add_option(c.arg, args, c.argHelp);
    if (c.argsRequired) positional->required();
    for (const OptionDef& o : optionTable())
      if (o.commands & c.bit) addOption(sub, o, values);
  }
  // The command given, if the parser got that far.
  auto selected = [&]() -> const CommandDef* {
    for (const CommandDef& c : commandTable())
      if (commands[c.name]->parsed()) return &c;
    return nullptr;
  };
  CLI::App* tcp = commands["tcp"];
  CLI::App* udp = commands["udp"];
  CLI::App* netbios = commands["netbios"];
  CLI::App* call = commands["call"];

  try {
    // CLI11 takes the words after the program's name, last first.
    std::vector<std::string> words = keepBracketedWords(argc, argv);
    words.erase(words.begin());
    std::reverse(words.begin(), words.end());
    app.parse(words);
  } catch (const CLI::CallForHelp&) {
    // Of the command it follows, if any.
    std::cout << helpText(selected());
    return Parsed{std::nullopt, 0};
  } catch (const CLI::Success& e) {  // --version
    return Parsed{std::nullopt, app.exit(e)};
  } catch (const CLI::ParseError& e) {
    if (app.get_subcommands().empty()) {
      const std::string word = commandWord(argc, argv);
      if (word.empty()) return usageError("no command given (one of " + knownCommands() + ")");
      bool known = false;
      for (const CommandDef& c : commandTable()) known = known || word == c.name;
      if (!known)
        return usageError("unknown command '" + word + "' (one of " + knownCommands() + ")");
    }
    return usageError(explained(e.what(), selected()));
  }

  Invocation inv;
  inv.bus = values.bus;
  SweepOptions& opt = inv.sweep;
  opt.json = values.json;
  opt.all = values.all;
  opt.verbose = values.verbose;
  opt.concurrency = values.concurrency;
  opt.summary = !values.quiet;
  opt.terminal = isatty(STDERR_FILENO);
  opt.progress = !values.noProgress && !values.quiet && opt.terminal;
  std::string error;
  const uint32_t command = *tcp ? CMD_TCP_PROBE : *udp ? CMD_UDP_PROBE : CMD_NETBIOS_LOOKUP;
  uint32_t timeoutMs = *call ? DEFAULT_TIMEOUT_MS : protocol::defaultTimeoutMs(command);
  if (!values.timeout.empty()) {
    auto ms = support::parseDuration(values.timeout, error);
    if (!ms) return usageError("--timeout: " + error);
    timeoutMs = *ms;
  }
  opt.timeoutMs = timeoutMs;
  mbus::message& base = inv.base;
  if (*call) {
    opt.command = Command::Call;
    for (const auto& f : callFields)
      if (!parseCallField(f, base, error)) return usageError(error);
    // The service would refuse it as a bad message; say so before sending.
    if (base.has(FLD_ADDRESS) && base.has(FLD_ADDRESS6))
      return usageError("fields " + std::to_string(FLD_ADDRESS) + " (FLD_ADDRESS) and " +
                        std::to_string(FLD_ADDRESS6) + " (FLD_ADDRESS6) exclude each other");
    opt.progress = false;
    return Parsed{std::move(inv), 0};
  }
  // Every argument is checked before anything is sent; none is expanded.
  for (std::string t : *netbios ? hosts : targets) {
    while (!t.empty() && t.back() == ' ') t.pop_back();  // see keepBracketedWords
    TargetEntry entry;
    if (!parseCommandTarget(t, netbios->parsed(), entry, error)) return usageError(error);
    inv.targets.add(std::move(entry));
  }
  if (!values.file.empty() && !openTargetFile(values.file, netbios->parsed(), inv, error))
    return usageError(error);
  if (inv.targets.empty() && !inv.file)
    return usageError(std::string(*netbios ? "HOST" : "TARGET") + " is required for " +
                      app.get_subcommands().front()->get_name());
  inv.ipv6First = values.ipv6First;
  inv.ipv4Only = netbios->parsed();
  if (*tcp || *udp || *netbios) {
    opt.command = *tcp ? Command::Tcp : *udp ? Command::Udp : Command::Netbios;
    protocol::ProbeScript script = protocol::ProbeScript::forCommand(command);
    script.timeoutMs = timeoutMs;
    if (!*netbios && !scriptOf(values, script, error)) return usageError(error);
    script.writeTo(base);
    // The probe's own account of what it did, for the lines under each reply.
    if (!*netbios && values.verbose && !values.json)
      base.insert<mbus::bool_id>(FLD_WANT_REPORT, true);
  } else {
    opt.command = Command::Send;
    base.insert<mbus::u32_id>(FLD_CMD, CMD_SEND_DATAGRAM);
    auto bytes = decodeEscapes(values.payload, error);
    if (!bytes) return usageError("--payload: " + error);
    base.insert<mbus::string_id>(FLD_PAYLOAD, *bytes);
    opt.progress = false;
  }
  return Parsed{std::move(inv), 0};
}

}  // namespace cli
