// The tcp and udp commands of the sonde client, end to end: in-process and
// over the unix bus, against a real redis-server and fake peers.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <map>
#include <nlohmann/json.hpp>
#include <regex>
#include <sstream>

#include "support/fake_tcp_server.hpp"
#include "support/fake_udp_server.hpp"
#include "support/ip_addr.hpp"
#include "support/process.hpp"
#include "support/redis_server.hpp"

using testing_support::ClosedPort;
using testing_support::FakeTcpServer;
using testing_support::FakeUdpServer;
using testing_support::program;
using testing_support::RedisServer;
using testkit::run;

namespace {

// Builds the "address:port" text that sonde prints as a line's target, from an IPv4 address held
// as a uint32 and formatted by support::IPAddr's str().
std::string target(uint32_t address, uint16_t port) {
  return support::IPAddr{address}.str() + ":" + std::to_string(port);
}

// JSON Lines output, by target.
std::map<std::string, nlohmann::json> byTarget(const std::string& out) {
  std::map<std::string, nlohmann::json> result;
  std::istringstream lines(out);
  for (std::string line; std::getline(lines, line);) {
    // Each output line must be one complete JSON object, since parse throws on anything else and
    // fails the test; a second line for the same target would overwrite the first, so a size check
    // counts distinct targets only.
    auto j = nlohmann::json::parse(line);
    result[j.at("target").get<std::string>()] = j;
  }
  return result;
}

class CliProbe : public ::testing::Test {
 protected:
  // An ASSERT in SetUp stops the test before its body runs, so no probe is sent to a redis that
  // never came up; the server's log is shown instead.
  void SetUp() override { ASSERT_TRUE(redis.ready()) << redis.log(); }
  RedisServer redis;
};

TEST_F(CliProbe, TcpPingAgainstRedis) {
  // The doubled backslashes pass a literal backslash-r backslash-n to sonde, which decodes them
  // itself: the verbose case below reports "PING\r\n" as 6 bytes sent.
  auto r = run(
      {program("sonde"), "tcp", redis.target(), "--send1", "PING\\r\\n", "--expect1", "\\+PONG"});
  EXPECT_EQ(r.exitStatus, 0) << r.err;
  // regex_match must cover the whole output, so this also checks that exactly one line was
  // printed.
  EXPECT_TRUE(std::regex_match(r.out, std::regex(redis.target() + " +ok +[0-9]+ ms\n"))) << r.out;
}

TEST_F(CliProbe, TcpJsonLinesWithOneRefusedTarget) {
  ClosedPort closed;
  const std::string refused = target(closed.address, closed.port);
  auto r = run({program("sonde"), "--json", "tcp", redis.target(), refused, "--send1", "PING\\r\\n",
                "--expect1", "\\+PONG"});
  // Exit status 1 comes from the refused target alone; the redis target still succeeds.
  EXPECT_EQ(r.exitStatus, 1);
  auto lines = byTarget(r.out);
  ASSERT_EQ(lines.size(), 2u) << r.out;
  EXPECT_EQ(lines[redis.target()]["status"], "ok");
  EXPECT_EQ(lines[redis.target()]["connected"], true);
  EXPECT_EQ(lines[refused]["status"], "failed");
  EXPECT_EQ(lines[refused]["text"], "connect: Connection refused");
  EXPECT_EQ(lines[refused]["connected"], false);
  // Step 0 marks a failure before any step ran, here at connect.
  EXPECT_EQ(lines[refused]["step"], 0);
}

TEST_F(CliProbe, TcpOverTheUnixBus) {
  testing_support::UnixSonded sonded;
  ASSERT_TRUE(sonded.serving()) << sonded.process().output();
  auto r = run({program("sonde"), "--bus", sonded.bus(), "--json", "tcp", redis.target(), "--send1",
                "PING\\r\\n", "--expect1", "\\+PONG", "--send2", "QUIT\\r\\n"});
  EXPECT_EQ(r.exitStatus, 0) << r.err;
  auto line = byTarget(r.out)[redis.target()];
  EXPECT_EQ(line["status"], "ok") << r.out;
  // The sonded that answered names itself.
  EXPECT_EQ(line["instance"], testing_support::kSondedName) << r.out;
  // The sonded must exit with status 0 on SIGTERM.
  EXPECT_EQ(sonded.process().stop(SIGTERM), 0);
}

// A peer that answers +PONG to anything and then waits for the client to close.
FakeTcpServer::Session pongPeer() {
  // The session keeps the connection open until the client closes it, so a client still waiting
  // sees a reply followed by silence rather than an end of stream.
  return [](testing_support::PeerConnection& c) {
    c.send("+PONG\r\n");
    c.drain();
  };
}

// Failure and timeout lines say at which step the probe was, what it waited
// for and what had come back; -v shows what came back on success, and under
// every reply what the probe did.
TEST(CliProbeDetails, HumanLinesSayWhereAndWhat) {
  // In VerboseTimeout, --send2 is given but never appears in the trace, because step 1 timed out
  // before step 2 could start.
  struct Case {
    const char* name;
    std::vector<std::string> options;
    int exitStatus;
    std::string line;  // regex after the target
  } cases[] = {
      {"Timeout",
       {"--expect1", R"(\+PANG)", "-t", "300ms"},
       1,
       R"( +timeout +[0-9]+ ms +step 1, waiting for /\\\+PANG/, got "\+PONG\\r\\n")"
       "\n"},
      {"Rejected",
       {"--expect1", "OK", "--reject1", R"(^\+PO)"},
       1,
       R"( +failed +[0-9]+ ms +step 1, rejected: matched /\^\\\+PO/, waiting for /OK/, )"
       R"(got "\+PONG\\r\\n")"
       "\n"},
      // -v adds the probe's own account of what it did, one event a line.
      {"VerboseSuccess",
       {"--expect1", "PONG", "-v"},
       0,
       R"( +ok +[0-9]+ ms +"\+PONG\\r\\n"
  \+[0-9]+ ms connected
  \+[0-9]+ ms step 1: sent 6 bytes "PING\\r\\n"
  \+[0-9]+ ms step 1: received 7 bytes "\+PONG\\r\\n"
  \+[0-9]+ ms step 1: passed
)"},
      {"VerboseTimeout",
       {"--expect1", R"(\+PANG)", "-t", "300ms", "-v", "--send2", "never sent"},
       1,
       R"( +timeout +[0-9]+ ms +step 1, waiting for /\\\+PANG/, got "\+PONG\\r\\n"
  \+[0-9]+ ms connected
  \+[0-9]+ ms step 1: sent 6 bytes "PING\\r\\n"
  \+[0-9]+ ms step 1: received 7 bytes "\+PONG\\r\\n"
)"},
      {"PlainSuccess", {"--expect1", "PONG"}, 0, " +ok +[0-9]+ ms\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets a new peer and port, so no case sees a connection left over from an earlier
    // one.
    FakeTcpServer peer(pongPeer());
    const std::string t = target(peer.address(), peer.port());
    std::vector<std::string> argv = {program("sonde"), "tcp", t, "--send1", R"(PING\r\n)"};
    argv.insert(argv.end(), c.options.begin(), c.options.end());
    auto r = run(argv);
    EXPECT_EQ(r.exitStatus, c.exitStatus) << r.err;
    // The target is prefixed unescaped; its dots match any character, which still includes
    // themselves.
    EXPECT_TRUE(std::regex_match(r.out, std::regex(t + c.line))) << r.out;
  }
}

// Every JSON line of one tcp command has the same keys, whatever its outcome.
TEST(CliProbeDetails, JsonLinesOfOneCommandHaveTheSameKeys) {
  FakeTcpServer peer(pongPeer());
  ClosedPort closed;
  FakeTcpServer silent([](testing_support::PeerConnection& c) { c.drain(); });
  const std::string pong = target(peer.address(), peer.port());
  const std::string refused = target(closed.address, closed.port);
  const std::string quiet = target(silent.address(), silent.port());
  // -t comes before the tcp subcommand, so it is given as a global option there.
  auto r = run({program("sonde"), "--json", "-t", "500ms", "tcp", pong, refused, quiet, "--send1",
                "PING\\r\\n", "--expect1", "PONG"});
  EXPECT_EQ(r.exitStatus, 1) << r.err;
  auto lines = byTarget(r.out);
  ASSERT_EQ(lines.size(), 3u) << r.out;
  // nlohmann::json stores objects in a sorted map and items() iterates alphabetically, so this
  // sorted list checks which keys are present, not the order sonde wrote them in.
  const std::vector<std::string> keys = {"code",     "command",  "connected", "elapsed_ms",
                                         "instance", "received", "status",    "step",
                                         "target",   "text"};
  for (const auto& [t, j] : lines) {
    std::vector<std::string> got;
    for (const auto& [k, v] : j.items()) got.push_back(k);
    EXPECT_EQ(got, keys) << t;
  }
  EXPECT_EQ(lines[pong]["received"], "+PONG\r\n");
  // A successful probe has no failing step, so step is null rather than absent.
  EXPECT_TRUE(lines[pong]["step"].is_null());
  EXPECT_EQ(lines[refused]["step"], 0);
  EXPECT_TRUE(lines[refused]["received"].is_null());
  EXPECT_EQ(lines[quiet]["status"], "timeout");
  EXPECT_EQ(lines[quiet]["step"], 1);
  EXPECT_EQ(lines[quiet]["connected"], true);
  // With -t 500ms, the 50 ms of slack allows for timer granularity while still showing that the
  // full timeout was waited.
  EXPECT_GE(lines[quiet]["elapsed_ms"].get<int>(), 450);
}

TEST(CliProbeDetails, BadRejectPatternIsAUsageError) {
  auto r = run({program("sonde"), "tcp", "127.0.0.1:1", "--reject2", "(x"});
  // Exit status 2 marks a usage error, distinct from status 1 for probes that did not succeed.
  EXPECT_EQ(r.exitStatus, 2);
  EXPECT_NE(r.err.find("sonde: --reject2 /(x/ does not compile: missing ): (x"), std::string::npos)
      << r.err;
}

TEST(CliUdpProbe, EchoAndClosedPort) {
  // The handler returns the replies for each datagram it receives; here that is a single copy of
  // the datagram.
  FakeUdpServer echo([](const std::string& d) { return std::vector<std::string>{d}; });
  ClosedPort closed;
  const std::string open = target(echo.address(), echo.port());
  const std::string refused = target(closed.address, closed.port);
  // A zero byte travels in the datagram; the pattern names it with RE2's escape.
  auto r = run({program("sonde"), "--json", "--timeout", "5000", "udp", open, refused, "--send1",
                "hi\\0there", "--expect1", "^hi\\x00there$"});
  EXPECT_EQ(r.exitStatus, 1);
  auto lines = byTarget(r.out);
  ASSERT_EQ(lines.size(), 2u) << r.out;
  EXPECT_EQ(lines[open]["status"], "ok");
  EXPECT_EQ(lines[refused]["status"], "failed");
  // On a connected UDP socket, the port-unreachable answer shows up on the next recv, not on the
  // send.
  EXPECT_EQ(lines[refused]["text"], "recv: Connection refused");
  // The explicit length of 8 keeps the zero byte; without it the constructor would stop at the NUL
  // and give "hi".
  EXPECT_EQ(echo.received(), std::vector<std::string>{std::string("hi\0there", 8)});
}

}  // namespace

namespace {
// A TCP or UDP exchange that never completes is given up after 5 s.
TEST(CliProbeDefaults, TcpTimeoutIsFiveSeconds) {
  // The peer holds the connection well past the default timeout, so the client gives up first.
  testing_support::FakeTcpServer silent([](testing_support::PeerConnection& c) { c.drain(10000); });
  const auto start = std::chrono::steady_clock::now();
  // No -t is passed, so the default timeout applies.
  auto r = run({program("sonde"), "-j", "tcp", target(silent.address(), silent.port()), "--expect1",
                "never"});
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(r.exitStatus, 1) << r.err;
  EXPECT_NE(r.out.find("\"status\":\"timeout\""), std::string::npos) << r.out;
  // The window from 4.9 to 8 seconds accepts a 5 s timeout plus process start-up, and rejects
  // anything much longer.
  EXPECT_GE(took, std::chrono::milliseconds(4900));
  EXPECT_LT(took, std::chrono::seconds(8));
}
}  // namespace
