// The sonde client as a user runs it: exit statuses, one-line usage errors,
// in-process and over the unix bus.
#include <gtest/gtest.h>
#include <signal.h>

#include "support/process.hpp"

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
  EXPECT_EQ(r.out, "error code=0xff0001 text=\"unknown command\"\n");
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
