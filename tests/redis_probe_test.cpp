// End to end against a real server: a redis-server this test starts on an
// address of its own answers the probe's PING.
#include <gtest/gtest.h>

#include <string>

#include "bus/fields.hpp"
#include "support/fake_tcp_server.hpp"
#include "support/harness.hpp"
#include "support/ip_addr.hpp"
#include "support/loopback.hpp"
#include "support/probe_messages.hpp"
#include "support/process.hpp"

using testing_support::BackgroundProcess;
using testing_support::describeReply;
using testing_support::probeCommand;
using testing_support::ServiceHarness;

namespace {

class RedisProbe : public ::testing::Test {
 protected:
  void SetUp() override {
    address = testing_support::uniqueLoopback();
    redis = std::make_unique<BackgroundProcess>(std::vector<std::string>{
        "redis-server", "--bind", support::IPAddr{address}.str(), "--port", std::to_string(port),
        "--save", "", "--appendonly", "no", "--daemonize", "no"});
    ASSERT_GT(redis->pid(), 0);
    ASSERT_TRUE(testing_support::waitForListener(address, port, 10000))
        << "redis-server did not start (scripts/install installs it): " << redis->output();
  }

  uint32_t address = 0;
  // The address is this test's own, so the usual port is free on it.
  const uint16_t port = 6379;
  std::unique_ptr<BackgroundProcess> redis;
};

TEST_F(RedisProbe, PingIsAnsweredWithPong) {
  ServiceHarness h;
  h.send(probeCommand(CMD_TCP_PROBE, address, port,
                      {.send1 = "PING\r\n", .expect1 = "\\+PONG", .timeoutMs = 5000}));
  ASSERT_TRUE(h.waitReplies(1));
  EXPECT_EQ(describeReply(h.replies()[0], CMD_TCP_PROBE), "ok");
}

// A three-step exchange: set a key, read it back, then ask for an unknown
// command's error.
TEST_F(RedisProbe, ThreeStepExchange) {
  ServiceHarness h;
  h.send(probeCommand(CMD_TCP_PROBE, address, port,
                      {.send1 = "SET sonde probe\r\n",
                       .expect1 = "^\\+OK\r\n",
                       .send2 = "GET sonde\r\n",
                       .expect2 = "^\\$5\r\nprobe\r\n",
                       .send3 = "NOSUCHCOMMAND\r\n",
                       .expect3 = "^-ERR unknown command",
                       .timeoutMs = 5000}));
  ASSERT_TRUE(h.waitReplies(1));
  EXPECT_EQ(describeReply(h.replies()[0], CMD_TCP_PROBE), "ok");
}

TEST_F(RedisProbe, WrongExpectationTimesOut) {
  ServiceHarness h;
  h.send(probeCommand(CMD_TCP_PROBE, address, port,
                      {.send1 = "PING\r\n", .expect1 = "\\+PANG", .timeoutMs = 300}));
  ASSERT_TRUE(h.waitReplies(1));
  EXPECT_EQ(describeReply(h.replies()[0], CMD_TCP_PROBE), "timeout");
}

}  // namespace
