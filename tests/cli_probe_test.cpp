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
using testing_support::FakeUdpServer;
using testing_support::program;
using testing_support::RedisServer;
using testkit::run;

namespace {

std::string target(uint32_t address, uint16_t port) {
  return support::IPAddr{address}.str() + ":" + std::to_string(port);
}

// JSON Lines output, by target.
std::map<std::string, nlohmann::json> byTarget(const std::string& out) {
  std::map<std::string, nlohmann::json> result;
  std::istringstream lines(out);
  for (std::string line; std::getline(lines, line);) {
    auto j = nlohmann::json::parse(line);
    result[j.at("target").get<std::string>()] = j;
  }
  return result;
}

class CliProbe : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(redis.ready()) << redis.log(); }
  RedisServer redis;
};

TEST_F(CliProbe, TcpPingAgainstRedis) {
  auto r = run(
      {program("sonde"), "tcp", redis.target(), "--send1", "PING\\r\\n", "--expect1", "\\+PONG"});
  EXPECT_EQ(r.exitStatus, 0) << r.err;
  EXPECT_TRUE(std::regex_match(r.out, std::regex(redis.target() + " +ok +[0-9]+ ms\n"))) << r.out;
}

TEST_F(CliProbe, TcpJsonLinesWithOneRefusedTarget) {
  ClosedPort closed;
  const std::string refused = target(closed.address, closed.port);
  auto r = run({program("sonde"), "--json", "tcp", redis.target(), refused, "--send1", "PING\\r\\n",
                "--expect1", "\\+PONG"});
  EXPECT_EQ(r.exitStatus, 1);
  auto lines = byTarget(r.out);
  ASSERT_EQ(lines.size(), 2u) << r.out;
  EXPECT_EQ(lines[redis.target()]["status"], "ok");
  EXPECT_EQ(lines[redis.target()]["connected"], true);
  EXPECT_EQ(lines[refused]["status"], "failed");
  EXPECT_EQ(lines[refused]["text"], "connect: Connection refused");
  EXPECT_FALSE(lines[refused].contains("connected"));
}

TEST_F(CliProbe, TcpOverTheUnixBus) {
  testing_support::UnixSonded sonded;
  ASSERT_TRUE(sonded.serving()) << sonded.process().output();
  auto r = run({program("sonde"), "--bus", sonded.bus(), "--json", "tcp", redis.target(), "--send1",
                "PING\\r\\n", "--expect1", "\\+PONG", "--send2", "QUIT\\r\\n"});
  EXPECT_EQ(r.exitStatus, 0) << r.err;
  EXPECT_EQ(byTarget(r.out)[redis.target()]["status"], "ok") << r.out;
  EXPECT_EQ(sonded.process().stop(SIGTERM), 0);
}

TEST(CliUdpProbe, EchoAndClosedPort) {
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
  EXPECT_EQ(lines[refused]["text"], "recv: Connection refused");
  EXPECT_EQ(echo.received(), std::vector<std::string>{std::string("hi\0there", 8)});
}

}  // namespace

namespace {
// A TCP or UDP exchange that never completes is given up after 5 s.
TEST(CliProbeDefaults, TcpTimeoutIsFiveSeconds) {
  testing_support::FakeTcpServer silent([](testing_support::PeerConnection& c) { c.drain(10000); });
  const auto start = std::chrono::steady_clock::now();
  auto r = run({program("sonde"), "-j", "tcp", target(silent.address(), silent.port()), "--expect1",
                "never"});
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(r.exitStatus, 1) << r.err;
  EXPECT_NE(r.out.find("\"status\":\"timeout\""), std::string::npos) << r.out;
  EXPECT_GE(took, std::chrono::milliseconds(4900));
  EXPECT_LT(took, std::chrono::seconds(8));
}
}  // namespace
