// The in-process client: the service runs inside the caller, so replies are
// often known while send still runs. They reach the caller from the loop,
// never inside send, and a reply callback may destroy the client.
#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "mbus/errors.hpp"
#include "mbus/looper.hpp"
#include "mbus/reserved.hpp"
#include "protocol/fields.hpp"
#include "support/harness.hpp"
#include "support/loop_check.hpp"
#include "transport/client.hpp"

using mbus::message;
using mbus::u32_id;
using namespace std::chrono_literals;

namespace {

constexpr uint32_t CMD_LATER = 60;  // answered by a timer of FLD_TIMEOUT ms

class TestLooper : public mbus::Looper {
 public:
  TestLooper() : mbus::Looper(0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0) { serveInProcess(); }
  void handleCmd(const message& msg, unsigned arg) override {
    if (msg.get<u32_id>(FLD_CMD) != CMD_LATER) return mbus::Looper::handleCmd(msg, arg);
    later_ = mbus::Timer(*this, mbus::timerUnitsFor(msg.get<u32_id>(FLD_TIMEOUT)),
                         [this, msg] { replyMessage(msg, message{}); });
  }

 private:
  mbus::Timer later_;
};

message command(uint32_t code, uint32_t timeoutMs = 0) {
  message m;
  m.insert<u32_id>(FLD_CMD, code);
  if (timeoutMs) m.insert<u32_id>(FLD_TIMEOUT, timeoutMs);
  return m;
}

struct ReplyCase {
  const char* name;
  message command;
  uint32_t status;
};

const ReplyCase kReplyCases[] = {
    // The runtime answers inside handleCmd, so inside send.
    {"AnsweredInsideTheHandler", command(99), mbus::STATUS_ERROR},
    {"AnsweredByATimer", command(CMD_LATER, 20), mbus::STATUS_OK},
};

void PrintTo(const ReplyCase& c, std::ostream* os) {
  *os << c.name;
}

class InProcessClientReply : public ::testing::TestWithParam<ReplyCase> {};

TEST_P(InProcessClientReply, ComesFromTheLoopNeverInsideSend) {
  TestLooper looper;
  testing_support::LoopEndsEmpty ends{looper};
  auto client = transport::inProcessClient(looper);
  std::vector<message> replies;
  client->send(GetParam().command, [&](message&& r) { replies.push_back(std::move(r)); });
  EXPECT_TRUE(replies.empty());
  ASSERT_TRUE(testing_support::runUntil(
      looper, [&] { return !replies.empty(); }, 5s));
  ASSERT_EQ(replies.size(), 1u);
  EXPECT_EQ(replies[0].get<u32_id>(mbus::FLD_STATUS), GetParam().status);
}

INSTANTIATE_TEST_SUITE_P(InProcessClient, InProcessClientReply, ::testing::ValuesIn(kReplyCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(InProcessClient, MayBeDestroyedFromAReplyCallback) {
  TestLooper looper;
  testing_support::LoopEndsEmpty ends{looper};
  auto client = transport::inProcessClient(looper);
  int answered = 0;
  // Both replies are ready in the same pass; the first destroys the client.
  for (int i = 0; i < 2; ++i)
    client->send(command(99), [&](message&&) {
      ++answered;
      client.reset();
    });
  ASSERT_TRUE(testing_support::runUntil(
      looper, [&] { return answered > 0; }, 5s));
  testing_support::runUntil(
      looper, [] { return false; }, 50ms);
  EXPECT_FALSE(client);
  EXPECT_EQ(answered, 1);  // the second reply went with the client
}

// A reply for a client that is gone (the request outlived it) is dropped.
TEST(InProcessClient, AReplyAfterTheClientIsGoneIsDropped) {
  TestLooper looper;
  testing_support::LoopEndsEmpty ends{looper};
  auto client = transport::inProcessClient(looper);
  bool answered = false;
  client->send(command(CMD_LATER, 10), [&](message&&) { answered = true; });
  client.reset();
  testing_support::runUntil(
      looper, [] { return false; }, 100ms);
  EXPECT_FALSE(answered);
}

}  // namespace
