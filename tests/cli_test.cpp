// The sonde client as a user runs it: exit statuses, one-line usage errors,
// in-process and over the unix bus.
#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <fstream>
#include <regex>

#include "service/environment.hpp"
#include "support/process.hpp"
#include "testkit/temp_dir.hpp"

using testing_support::program;
using testkit::run;

namespace {
size_t lines(const std::string& s) {
  return std::count(s.begin(), s.end(), '\n');
}
}  // namespace

TEST(Cli, UnknownCommandInProcess) {
  auto r = run({program("sonde"), "call", "0xff0007=99"});
  EXPECT_EQ(r.exitStatus, 1);
  EXPECT_EQ(r.out, "error code=0xff0001 text=\"unknown command\"\n");
}

TEST(Cli, JsonLines) {
  auto r = run({program("sonde"), "--json", "call", "0xff0007=99"});
  EXPECT_EQ(r.exitStatus, 1);
  EXPECT_EQ(r.out,
            "{\"code\":16711681,\"command\":\"call\",\"status\":\"error\",\"text\":\"unknown "
            "command\"}\n");
}

TEST(Cli, UsageErrorsAreOneLineWithStatus2) {
  const std::vector<std::vector<std::string>> cases = {
      {},
      {"--bogus", "call", "1=1"},
      {"call"},
      {"call", "7=nonsense"},
      {"netbios", "127.1.0.0/15"},
      {"netbios", "300.0.0.1"},
      {"tcp", "127.0.0.1"},
      {"tcp", "127.0.0.1:80", "--send1", "bad\\q"},
      {"--concurrency", "0", "netbios", "127.0.0.1"},
      {"--concurrency", "65001", "netbios", "127.0.0.1"},
      {"send", "127.0.0.1:9"},
      {"--bus", "unix:/nonexistent/sonde.sock", "call", "0xff0007=99"},
      {"--bus", "carrier-pigeon://x", "call", "0xff0007=99"},
      {"bogus", "127.0.0.1"},
      {"--timeout", "abc", "netbios", "127.0.0.1"},
      {"netbios", "127.0.0.1", "-t", "25h"},
      {"-t", "4294962296", "netbios", "127.0.0.1"},
      {"tcp", "127.0.0.1:9", "--expect1", "(unclosed"},
      {"udp", "127.0.0.1:9"},
      {"udp", "127.0.0.1:9", "--send1", "x", "--expect2", "a{2,1}"},
      {"netbios"},
      {"-f", "/nonexistent/targets", "netbios"},
      {"tcp", "127.0.0.1:22,0"},
      {"tcp", "127.0.0.1:80-20"},
      {"tcp", "::1:22"},
      {"tcp", "[::1]"},
      {"tcp", "[fd00::]/111:80"},
      {"udp", "[fd00::]/64:53", "--send1", "x"},
      {"send", "[::g]:9", "--payload", "x"},
      {"netbios", "[::1]"},
      {"netbios", "[fd00::]/120"},
      {"tcp", "bad_name:22"},
      {"call", "0xff0007=1", "3=127.0.0.1", "16=[::1]", "4=22"},
  };
  for (const auto& args : cases) {
    std::vector<std::string> argv = {program("sonde")};
    argv.insert(argv.end(), args.begin(), args.end());
    auto r = run(argv);
    std::string shown;
    for (const auto& a : args) shown += a + " ";
    EXPECT_EQ(r.exitStatus, 2) << shown;
    EXPECT_EQ(lines(r.err), 1u) << shown << ": " << r.err;
    EXPECT_EQ(r.err.rfind("sonde: ", 0), 0u) << shown << ": " << r.err;
    EXPECT_TRUE(r.out.empty()) << shown;
  }
}

TEST(Cli, UnknownCommandOverUnixBus) {
  testing_support::UnixSonded sonded;
  ASSERT_TRUE(sonded.serving()) << sonded.process().output();
  auto r = run({program("sonde"), "--bus", sonded.bus(), "call", "0xff0007=99"});
  EXPECT_EQ(r.exitStatus, 1);
  // The runtime's answer carries the answering instance's name too.
  EXPECT_EQ(r.out, "error code=0xff0001 text=\"unknown command\" 37=\"" +
                       std::string(testing_support::kSondedName) + "\"\n");
  EXPECT_EQ(sonded.process().stop(SIGTERM), 0);
}

TEST(Cli, UnreachableBusErrorHidesThePassword) {
  auto r =
      run({program("sonde"), "--bus", "nats://user:hunter2@127.0.0.1:1", "call", "0xff0007=99"});
  EXPECT_EQ(r.exitStatus, 2);
  EXPECT_EQ(lines(r.err), 1u) << r.err;
  EXPECT_NE(r.err.find("cannot reach bus"), std::string::npos) << r.err;
  EXPECT_EQ(r.err.find("hunter2"), std::string::npos) << r.err;
}

// The same command with its options before, after and between the
// arguments, long and short: one and the same reply.
TEST(Cli, OptionsStandAnywhere) {
  testing_support::UnixSonded sonded;
  ASSERT_TRUE(sonded.serving()) << sonded.process().output();
  const std::string bus = sonded.bus();
  const std::vector<std::vector<std::string>> forms = {
      {"--bus", bus, "--json", "call", "0xff0007=99"},
      {"call", "0xff0007=99", "--bus", bus, "--json"},
      {"-b", bus, "call", "0xff0007=99", "-j"},
      {"-j", "call", "-b", bus, "0xff0007=99", "-t", "2s", "-c", "3"},
  };
  for (const auto& args : forms) {
    std::vector<std::string> argv = {program("sonde")};
    argv.insert(argv.end(), args.begin(), args.end());
    auto r = run(argv);
    EXPECT_EQ(r.exitStatus, 1) << args[1] << r.err;
    EXPECT_EQ(r.out, "{\"code\":16711681,\"command\":\"call\",\"fields\":{\"37\":\"" +
                         std::string(testing_support::kSondedName) +
                         "\"},\"status\":\"error\",\"text\":\"unknown command\"}\n")
        << r.err;
  }
  EXPECT_EQ(sonded.process().stop(SIGTERM), 0);
}

TEST(Cli, UnknownCommandIsNamedWithTheKnownOnes) {
  auto r = run({program("sonde"), "-j", "pingg", "127.0.0.1"});
  EXPECT_EQ(r.exitStatus, 2);
  EXPECT_NE(r.err.find("'pingg'"), std::string::npos) << r.err;
  for (const char* known : {"tcp", "udp", "netbios", "send", "call"})
    EXPECT_NE(r.err.find(known), std::string::npos) << known << ": " << r.err;
}

TEST(Cli, TimeoutMessagesSayWhatIsWrong) {
  struct Case {
    const char* value;
    const char* said;
  } cases[] = {{"abc", "'abc' is not a duration"}, {"25h", "more than 24h"}, {"0", "at least"}};
  for (const auto& c : cases) {
    auto r = run({program("sonde"), "netbios", "127.0.0.1", "--timeout", c.value});
    EXPECT_EQ(r.exitStatus, 2) << c.value;
    EXPECT_EQ(r.err.rfind("sonde: --timeout: ", 0), 0u) << r.err;
    EXPECT_NE(r.err.find(c.said), std::string::npos) << r.err;
  }
}

TEST(Cli, HelpShowsDefaultsAndPatternSyntax) {
  auto r = run({program("sonde"), "--help"});
  EXPECT_EQ(r.exitStatus, 0) << r.err;
  EXPECT_EQ(r.out.rfind("Usage: sonde [OPTIONS] COMMAND ", 0), 0u) << r.out;
  // Texts wrapped in their column read as one line.
  const std::string flat = std::regex_replace(r.out, std::regex("\n {24}"), " ");
  for (const char* text :
       {"RE2", "default 1024 (1-65000)", "default 1s for netbios, 5s for tcp and udp", "$SONDE_BUS",
        "-t, --timeout DURATION", "-q, --quiet", "-a, --all", "-c, --concurrency N", "\\r \\n"})
    EXPECT_NE(flat.find(text), std::string::npos) << text;
  EXPECT_EQ(r.out.find("UINT"), std::string::npos) << r.out;
  // A command's help: its own options, then those of every command.
  struct Case {
    std::vector<std::string> args;
    const char* shown;
  } cases[] = {
      {{"tcp", "--help"}, "Usage: sonde [OPTIONS] tcp TARGET... [OPTIONS]"},
      {{"tcp", "-h"}, "--reject3 RE"},
      {{"udp", "--help"}, "-j, --json"},
      {{"--help", "netbios"}, "Usage: sonde [OPTIONS] netbios HOST..."},
      {{"netbios", "127.0.0.1", "--help"}, "-t, --timeout DURATION"},
      {{"send", "--help"}, "--payload S"},
      {{"call", "--help"}, "-a, --all"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> argv = {program("sonde")};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    auto sub = run(argv);
    EXPECT_EQ(sub.exitStatus, 0) << sub.err;
    EXPECT_NE(sub.out.find(c.shown), std::string::npos) << c.shown << "\n" << sub.out;
  }
}

// Every file a person names that cannot be read is named with the reason,
// in one line, and the program stops with status 2 before doing anything.
TEST(Cli, FilesThatCannotBeReadSayWhy) {
  testkit::TempDir dir;
  const std::string missing = dir.file("missing"), folder = dir.path();
  const std::string web = dir.file("web.yml");
  std::ofstream(web) << "tls_server_config:\n  cert_file: " << missing << "\n  key_file: x\n";
  const std::string bus = "unix:" + dir.file("s.sock");
  struct Case {
    const char* program;
    testkit::Env env;
    std::vector<std::string> args;
    std::string said;
  } cases[] = {
      {"sonde",
       {},
       {"-f", missing, "netbios"},
       "sonde: --file: cannot read '" + missing + "': No such file or directory"},
      {"sonde",
       {},
       {"tcp", "-f", folder},
       "sonde: --file: cannot read '" + folder + "': Is a directory"},
      {"sonde",
       {{"SONDE_NATS_CREDS", missing}},
       {"-b", "nats://127.0.0.1:1", "call", "1=1"},
       "SONDE_NATS_CREDS: cannot read '" + missing + "': No such file or directory"},
      {"sonde",
       {{"SONDE_NATS_CA", folder}},
       {"-b", "tls://127.0.0.1:1", "call", "1=1"},
       "SONDE_NATS_CA: cannot read '" + folder + "': Is a directory"},
      {"sonded",
       {{"SONDE_BUS", bus}, {"SONDE_HTTP", "127.0.0.1:0"}, {"SONDE_MODULES", missing}},
       {},
       "sonded: " + missing + ": cannot read the module file: No such file or directory"},
      {"sonded",
       {{"SONDE_BUS", bus}, {"SONDE_HTTP", "127.0.0.1:0"}, {"SONDE_WEB_CONFIG", folder}},
       {},
       "sonded: " + folder + ": cannot read the web configuration: Is a directory"},
      {"sonded",
       {{"SONDE_BUS", bus}, {"SONDE_HTTP", "127.0.0.1:0"}, {"SONDE_WEB_CONFIG", web}},
       {},
       "cert_file: cannot read " + missing + ": No such file or directory"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> argv = {program(c.program)};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    auto r = run(argv, c.env, std::chrono::seconds(10));
    EXPECT_EQ(r.exitStatus, 2) << c.said;
    EXPECT_EQ(lines(r.err), 1u) << r.err;
    EXPECT_NE(r.err.find(c.said), std::string::npos) << r.err;
  }
}

TEST(Cli, VersionOfBothPrograms) {
  for (const char* name : {"sonde", "sonded"}) {
    auto r = run({program(name), "--version"}, {}, std::chrono::seconds(10));
    EXPECT_EQ(r.exitStatus, 0) << name;
    EXPECT_EQ(r.out.rfind(std::string(name) + " ", 0), 0u) << r.out;
    EXPECT_EQ(lines(r.out), 1u) << r.out;
  }
}

// sonded never starts on an argument it does not know: a daemon left
// running would show here as a run killed at its limit (-1).
TEST(Sonded, ArgumentsAreAnsweredNotServed) {
  testkit::TempDir dir;
  const testkit::Env env = {{"SONDE_BUS", "unix:" + dir.file("s.sock")}};
  auto help = run({program("sonded"), "--help"}, env, std::chrono::seconds(10));
  EXPECT_EQ(help.exitStatus, 0);
  for (const EnvironmentVariable& v : environmentVariables())
    EXPECT_EQ(help.out.find("\n  " + std::string(v.name) + " ") != std::string::npos,
              (v.readers & kReadBySonded) != 0)
        << v.name << "\n"
        << help.out;
  for (const char* arg : {"--bogus", "-x", "serve"}) {
    auto r = run({program("sonded"), arg}, env, std::chrono::seconds(10));
    EXPECT_EQ(r.exitStatus, 2) << arg;
    EXPECT_EQ(lines(r.err), 1u) << r.err;
    EXPECT_NE(r.err.find(arg), std::string::npos) << r.err;
  }
  EXPECT_FALSE(std::filesystem::exists(dir.file("s.sock")));
}

TEST(Cli, SondeBusIsTheDefaultBus) {
  testing_support::UnixSonded sonded;
  ASSERT_TRUE(sonded.serving()) << sonded.process().output();
  auto r = run({program("sonde"), "call", "0xff0007=99"}, {{"SONDE_BUS", sonded.bus()}});
  EXPECT_EQ(r.exitStatus, 1) << r.err;
  EXPECT_EQ(r.out, "error code=0xff0001 text=\"unknown command\" 37=\"" +
                       std::string(testing_support::kSondedName) + "\"\n");
  // --bus still wins over it.
  auto unreachable = run({program("sonde"), "call", "0xff0007=99"},
                         {{"SONDE_BUS", "unix:/nonexistent/sonde.sock"}});
  EXPECT_EQ(unreachable.exitStatus, 2);
  EXPECT_NE(unreachable.err.find("/nonexistent/sonde.sock"), std::string::npos) << unreachable.err;
  auto overridden = run({program("sonde"), "--bus", sonded.bus(), "call", "0xff0007=99"},
                        {{"SONDE_BUS", "unix:/nonexistent/sonde.sock"}});
  EXPECT_EQ(overridden.exitStatus, 1) << overridden.err;
  EXPECT_EQ(sonded.process().stop(SIGTERM), 0);
}

// Output that cannot be written is an error of its own (exit 2, one line);
// a full disk must not pass for a run with nothing to say.
TEST(Cli, UnwritableOutputIsAnError) {
  auto r = run({"bash", "-c", program("sonde") + " -j call 0xff0007=99 >/dev/full"});
  EXPECT_EQ(r.exitStatus, 2) << r.err;
  EXPECT_EQ(lines(r.err), 1u) << r.err;
  EXPECT_NE(r.err.find("sonde: cannot write to standard output"), std::string::npos) << r.err;
}
