#include "cli/options.hpp"

#include <unistd.h>

#include <CLI/CLI.hpp>
#include <algorithm>
#include <iostream>
#include <regex>

#include "cli/call_fields.hpp"
#include "cli/escapes.hpp"
#include "protocol/fields.hpp"
#include "protocol/probe_script.hpp"
#include "support/duration.hpp"

#ifndef SONDE_VERSION
#define SONDE_VERSION "unknown"
#endif

namespace cli {

namespace {

constexpr unsigned kMaxConcurrency = 65000;
constexpr const char* kCommands[] = {"tcp", "udp", "netbios", "send", "call"};

// Options of the main program that take a value: needed to find the command
// word among the arguments when the parser could not.
bool takesValue(const std::string& arg) {
  for (const char* o : {"-b", "--bus", "-t", "--timeout", "-c", "--concurrency", "-f", "--file"})
    if (arg == o) return true;
  return false;
}

std::string knownCommands() {
  std::string s;
  for (const char* c : kCommands) {
    if (!s.empty()) s += ", ";
    s += c;
  }
  return s;
}

// Options whose value is a byte string or a pattern, which may look like
// anything.
bool takesText(const std::string& arg) {
  static const std::regex text("--(send|expect|reject)[123]|--payload");
  return std::regex_match(arg, text);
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

struct ScriptOptions {
  std::string send[3], expect[3], reject[3];
  bool skipFirstExpect = false, noInitialSend = false;
};

void addScriptOptions(CLI::App* app, ScriptOptions& s) {
  for (int i = 0; i < 3; ++i) {
    const std::string n = std::to_string(i + 1);
    app->add_option("--send" + n, s.send[i], "bytes sent at step " + n + " (C escapes)");
    app->add_option("--expect" + n, s.expect[i],
                    "RE2 pattern searched for in what came back at step " + n);
    app->add_option("--reject" + n, s.reject[i],
                    "RE2 pattern that fails the probe when found at step " + n);
  }
  // Taken by udp too, so that the script's own rule answers them.
  app->add_flag("--skip-first-expect", s.skipFirstExpect, "tcp: pass the first step untested");
  app->add_flag("--no-initial-send", s.noInitialSend,
                "tcp: never send --send1 (for servers that speak first)");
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
bool scriptOf(const ScriptOptions& o, protocol::ProbeScript& script, std::string& error) {
  script.skipFirstExpect = o.skipFirstExpect;
  script.noInitialSend = o.noInitialSend;
  script.steps.resize(3);
  for (size_t i = 0; i < 3; ++i) {
    std::string why;
    auto bytes = decodeEscapes(o.send[i], why);
    if (!bytes) {
      error = optionName(protocol::ScriptItem::Send, i) + ": " + why;
      return false;
    }
    script.steps[i] = {*bytes, o.expect[i], o.reject[i]};
  }
  while (!script.steps.empty() && script.steps.back().send.empty() &&
         script.steps.back().expect.empty() && script.steps.back().reject.empty())
    script.steps.pop_back();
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

Parsed usageError(const std::string& what) {
  std::cerr << "sonde: " << what << std::endl;
  return Parsed{std::nullopt, 2};
}

}  // namespace

Parsed parseCommandLine(int argc, char** argv, const char* busFromEnv) {
  CLI::App app{"sonde: network probes through the sonde service"};
  app.require_subcommand(1);
  // Options of the main program may also follow the command.
  app.fallthrough();
  app.set_version_flag("--version", "sonde " SONDE_VERSION);
  app.footer(
      "Patterns (--expect*, --reject*) are RE2 syntax. Byte strings take C escapes: \\r \\n \\t "
      "\\\\ \\0 "
      "\\xHH.\nExit status: 0 every reply ok, 1 some not, 2 usage error or bus unreachable, "
      "130 interrupted.\n");
  std::string bus = busFromEnv ? busFromEnv : "";
  std::string timeoutText, file;
  bool json = false, noProgress = false, all = false, quiet = false, verbose = false,
       ipv6First = false;
  unsigned concurrency = 1024;
  app.add_option("-b,--bus", bus,
                 "bus URL (unix:/path, nats://host:port); default $SONDE_BUS, else in-process");
  app.add_option("-t,--timeout", timeoutText,
                 "time limit per command: 1500, 1500ms, 1.5s, 2m (bare number = ms), at most 24h; "
                 "default 1s for netbios, 5s for tcp and udp");
  app.add_option("-c,--concurrency", concurrency,
                 "commands in flight at most (1-65000; in-process, lowered to fit ulimit -n)")
      ->default_val(1024)
      ->check(CLI::Range(1u, kMaxConcurrency));
  app.add_option("-f,--file", file,
                 "more targets, one per line, '#' comments; '-' is stdin; read as they are sent");
  app.add_flag("-j,--json", json, "print replies as JSON Lines (every reply)");
  app.add_flag("-a,--all", all,
               "human form: a line for every reply (default with several targets: ok replies and "
               "errors)");
  app.add_flag("-q,--quiet", quiet, "no progress bar, no summary");
  app.add_flag("-v,--verbose", verbose,
               "human form: received bytes on success, a name's address and, under each reply, "
               "what the probe did; netbios: MAC and the whole name table");
  app.add_flag("--no-progress", noProgress, "no progress bar");
  app.add_flag("-6", ipv6First, "host names resolve to IPv6 first (default: IPv4 first)");

  std::vector<std::string> targets, hosts, callFields;
  std::string payload;
  ScriptOptions tcpScript, udpScript;
  auto* tcp = app.add_subcommand("tcp", "TCP send/expect probe of ADDR:PORT targets");
  tcp->add_option("TARGET", targets, "HOST:PORTS (HOST: address, range, [IPv6] or name)");
  addScriptOptions(tcp, tcpScript);
  auto* udp = app.add_subcommand("udp", "UDP send/expect probe of ADDR:PORT targets");
  udp->add_option("TARGET", targets, "HOST:PORTS (HOST: address, range, [IPv6] or name)");
  addScriptOptions(udp, udpScript);
  auto* netbios = app.add_subcommand("netbios", "NetBIOS node-status lookup of hosts");
  netbios->add_option("HOST", hosts, "IPv4 address, CIDR range, last-octet range or name");
  auto* send = app.add_subcommand("send", "send one UDP datagram (never answered)");
  send->add_option("TARGET", targets, "HOST:PORTS");
  send->add_option("--payload", payload, "datagram bytes (C escapes)")->required();
  auto* call = app.add_subcommand("call", "send any message, fields given by id");
  call->add_option("FIELD", callFields, "ID=VALUE")->required();

  try {
    // CLI11 takes the words after the program's name, last first.
    std::vector<std::string> words = keepBracketedWords(argc, argv);
    words.erase(words.begin());
    std::reverse(words.begin(), words.end());
    app.parse(words);
  } catch (const CLI::Success& e) {  // --help, --version
    return Parsed{std::nullopt, app.exit(e)};
  } catch (const CLI::ParseError& e) {
    if (app.get_subcommands().empty()) {
      const std::string word = commandWord(argc, argv);
      if (word.empty()) return usageError("no command given (one of " + knownCommands() + ")");
      bool known = false;
      for (const char* c : kCommands) known = known || word == c;
      if (!known)
        return usageError("unknown command '" + word + "' (one of " + knownCommands() + ")");
    }
    return usageError(e.what());
  }

  Invocation inv;
  inv.bus = bus;
  SweepOptions& opt = inv.sweep;
  opt.json = json;
  opt.all = all;
  opt.verbose = verbose;
  opt.concurrency = concurrency;
  opt.summary = !quiet;
  opt.terminal = isatty(STDERR_FILENO);
  opt.progress = !noProgress && !quiet && opt.terminal;
  std::string error;
  const uint32_t command = *tcp ? CMD_TCP_PROBE : *udp ? CMD_UDP_PROBE : CMD_NETBIOS_LOOKUP;
  uint32_t timeoutMs = *call ? DEFAULT_TIMEOUT_MS : protocol::defaultTimeoutMs(command);
  if (!timeoutText.empty()) {
    auto ms = support::parseDuration(timeoutText, error);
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
  if (!file.empty() && !openTargetFile(file, netbios->parsed(), inv, error))
    return usageError(error);
  if (inv.targets.empty() && !inv.file)
    return usageError(std::string(*netbios ? "HOST" : "TARGET") + " is required for " +
                      app.get_subcommands().front()->get_name());
  inv.ipv6First = ipv6First;
  inv.ipv4Only = netbios->parsed();
  if (*tcp || *udp || *netbios) {
    opt.command = *tcp ? Command::Tcp : *udp ? Command::Udp : Command::Netbios;
    protocol::ProbeScript script = protocol::ProbeScript::forCommand(command);
    script.timeoutMs = timeoutMs;
    if (!*netbios && !scriptOf(*tcp ? tcpScript : udpScript, script, error))
      return usageError(error);
    script.writeTo(base);
    // The probe's own account of what it did, for the lines under each reply.
    if (!*netbios && verbose && !json) base.insert<mbus::bool_id>(FLD_WANT_REPORT, true);
  } else {
    opt.command = Command::Send;
    base.insert<mbus::u32_id>(FLD_CMD, CMD_SEND_DATAGRAM);
    auto bytes = decodeEscapes(payload, error);
    if (!bytes) return usageError("--payload: " + error);
    base.insert<mbus::string_id>(FLD_PAYLOAD, *bytes);
    opt.progress = false;
  }
  return Parsed{std::move(inv), 0};
}

}  // namespace cli
