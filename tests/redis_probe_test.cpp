// End to end against a real server: a redis-server this test starts on an
// address of its own answers the probe's PING.
#include <gtest/gtest.h>

#include <string>

#include "protocol/fields.hpp"
#include "support/harness.hpp"
#include "support/probe_messages.hpp"
#include "support/redis_server.hpp"

using testing_support::describeReply;
using testing_support::probeCommand;
using testing_support::ServiceHarness;

namespace {

class RedisProbe : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(redis.ready()) << "redis-server did not start (scripts/install installs it): "
                               << redis.log();
    address = redis.address();
    port = redis.port();
  }

  testing_support::RedisServer redis;
  uint32_t address = 0;
  uint16_t port = 0;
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
