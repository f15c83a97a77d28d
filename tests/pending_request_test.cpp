// PendingRequest through a small request type: the three endings, their
// replies, the timeout arithmetic and self-deletion. Under ASan a request
// that never deletes itself leaks and one deleted twice is reported.
#include "probe/pending_request.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <vector>

#include "mbus/clock.hpp"
#include "mbus/errors.hpp"
#include "mbus/looper.hpp"
#include "protocol/fields.hpp"
#include "support/harness.hpp"
#include "support/loop_check.hpp"
#include "support/message_print.hpp"
#include "transport/client.hpp"

using mbus::message;
using mbus::string_id;
using mbus::u32_id;
using testing_support::runUntil;

namespace {

constexpr uint32_t CMD_TEST = 77;

// A request that only waits: the test ends it by hand, or the timer does.
class TestRequest : public PendingRequest {
 public:
  static inline int alive = 0;
  static inline TestRequest* last = nullptr;

  TestRequest(mbus::Looper& looper, const message& msg) : PendingRequest(looper) {
    ++alive;
    last = this;
    request = msg;
    armTimeout();
  }
  ~TestRequest() override {
    --alive;
    if (last == this) last = nullptr;
  }
  void addResult(uint32_t id, std::string value) { reply.insert<string_id>(id, std::move(value)); }
  void setStartTime(uint32_t t) { startTime = t; }
  uint32_t startedAt() const { return startTime; }
};

class TestLooper : public mbus::Looper {
 public:
  TestLooper() : mbus::Looper(0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0) { serveInProcess(); }
  void handleCmd(const message& msg, unsigned arg) override {
    if (msg.get<u32_id>(FLD_CMD) != CMD_TEST) return mbus::Looper::handleCmd(msg, arg);
    new TestRequest(*this, msg);  // owns itself
  }
};

class PendingRequestTest : public ::testing::Test {
 protected:
  void TearDown() override {
    // Whatever a test left running ends now, by timeout at the latest.
    runUntil(
        looper, [] { return TestRequest::alive == 0; }, std::chrono::seconds(15));
    EXPECT_EQ(TestRequest::alive, 0);
    testing_support::expectLoopEmpty(looper);
  }
  // Starts one request; returns it.
  TestRequest* start(std::optional<uint32_t> timeoutMs) {
    message m;
    m.insert<u32_id>(FLD_CMD, CMD_TEST);
    if (timeoutMs) m.insert<u32_id>(FLD_TIMEOUT, *timeoutMs);
    client->send(m, [this](message&& r) { replies.push_back(std::move(r)); });
    EXPECT_NE(TestRequest::last, nullptr);
    return TestRequest::last;
  }
  void runFor(std::chrono::milliseconds d) {
    runUntil(
        looper, [] { return false; }, d);
  }
  // Replies reach the client on the next pass.
  void pass() { looper.runOnce(0); }
  // The loop's time now, as a request reads it.
  uint32_t loopNow() {
    looper.updateTime();
    return static_cast<uint32_t>(looper.nowMs());
  }
  // Puts a paused clock in the loop for the rest of the test. It starts at
  // the monotonic time, so the timers armed so far keep their places.
  mbus::ManualClock& pauseClock() {
    clock.emplace(mbus::ThinRunner::monotonicMs());
    looper.setClock(&*clock);
    return *clock;
  }

  std::optional<mbus::ManualClock> clock;  // outlives the loop
  TestLooper looper;
  std::unique_ptr<transport::Client> client = transport::inProcessClient(looper);
  std::vector<message> replies;
};

TEST_F(PendingRequestTest, SuccessCarriesTheResultsAndElapsedThenDeletes) {
  TestRequest* r = start(std::nullopt);
  r->addResult(FLD_NAME, "HOST");
  runFor(std::chrono::milliseconds(60));
  r->complete();
  EXPECT_EQ(TestRequest::alive, 0);
  pass();
  ASSERT_EQ(replies.size(), 1u);
  const message& reply = replies[0];
  EXPECT_EQ(reply.get<u32_id>(mbus::FLD_STATUS, 99), mbus::STATUS_OK);  // set by the runtime
  EXPECT_EQ(reply.get<string_id>(FLD_NAME), "HOST");
  EXPECT_GE(reply.get<u32_id>(FLD_ELAPSED), 50u);
  EXPECT_LT(reply.get<u32_id>(FLD_ELAPSED), 5000u);
  EXPECT_EQ(reply.fields().size(), 3u);
}

TEST_F(PendingRequestTest, FailureDropsEarlierFieldsAndCarriesElapsed) {
  TestRequest* r = start(5000);
  r->addResult(FLD_NAME, "HOST");
  r->addResult(FLD_GROUP_NAME, "GROUP");
  r->fail("connection closed");
  EXPECT_EQ(TestRequest::alive, 0);
  pass();
  ASSERT_EQ(replies.size(), 1u);
  message want = mbus::failedMsg("connection closed");
  want.insert<u32_id>(FLD_ELAPSED, replies[0].get<u32_id>(FLD_ELAPSED));
  EXPECT_EQ(replies[0], want);
  EXPECT_TRUE(replies[0].has(FLD_ELAPSED));
  EXPECT_LT(replies[0].get<u32_id>(FLD_ELAPSED), 5000u);
}

TEST_F(PendingRequestTest, TimeoutIsExactlyTheTimeoutErrorWithoutElapsed) {
  TestRequest* r = start(50);
  r->addResult(FLD_NAME, "not sent");
  ASSERT_TRUE(runUntil(looper, [&] { return !replies.empty(); }));
  EXPECT_EQ(TestRequest::alive, 0);
  EXPECT_EQ(replies[0], mbus::errorMsg(0xfe000d, "timeout"));
  EXPECT_FALSE(replies[0].has(FLD_ELAPSED));
}

TEST_F(PendingRequestTest, TimeoutZeroFiresOnALaterPassNotInsideTheHandler) {
  start(0);
  EXPECT_TRUE(replies.empty());  // not inside send/handleCmd
  EXPECT_EQ(TestRequest::alive, 1);
  looper.runOnce(1000);  // one pass is enough: duration 0
  ASSERT_EQ(replies.size(), 1u);
  EXPECT_EQ(replies[0].get<u32_id>(mbus::FLD_ERR_CODE), mbus::ERR_TIMEOUT);
}

// A timeout that is not a whole number of timer units is rounded up: on a
// paused clock, no request ends before its milliseconds have passed, and
// none waits more than a unit and a tick longer.
TEST_F(PendingRequestTest, TimeoutIsNeverShorterThanItsMilliseconds) {
  mbus::ManualClock& clock = pauseClock();
  for (uint32_t ms : {1u, 5u, 9u, 10u, 11u, 25u, 99u, 101u}) {
    replies.clear();
    looper.runOnce(0);  // starts on the pass's time
    const uint64_t t0 = clock.nowMs();
    start(ms);
    ASSERT_TRUE(runUntil(
        looper, [&] { return !replies.empty(); }, std::chrono::seconds(5)))
        << ms;
    const uint64_t took = clock.nowMs() - t0;
    EXPECT_GE(took, ms) << ms;
    EXPECT_LT(took, ms + 2 * mbus::kTimerUnitMs) << ms;
    EXPECT_EQ(replies[0].get<u32_id>(mbus::FLD_ERR_CODE), mbus::ERR_TIMEOUT) << ms;
  }
}

TEST_F(PendingRequestTest, TimeoutRunsForTheGivenMilliseconds) {
  const auto t0 = std::chrono::steady_clock::now();
  start(300);
  ASSERT_TRUE(runUntil(looper, [&] { return !replies.empty(); }));
  const auto took = std::chrono::steady_clock::now() - t0;
  // Never early, but for the clock being read in whole milliseconds.
  EXPECT_GE(took, std::chrono::milliseconds(299));
  EXPECT_LT(took, std::chrono::milliseconds(3000));
}

// On a paused clock, which the loop moves on to each timer instead of
// sleeping: ten seconds of timeouts in no real time.
// A sender cannot keep a request (and what it holds) for weeks: any larger
// limit counts as 24 hours.
TEST_F(PendingRequestTest, TimeoutIsCappedAtADay) {
  mbus::ManualClock& clock = pauseClock();
  const uint64_t t0 = clock.nowMs();
  constexpr uint64_t kDayMs = 24ull * 60 * 60 * 1000;
  start(0xffffffffu);
  ASSERT_TRUE(runUntil(
      looper, [&] { return !replies.empty(); }, std::chrono::seconds(5)));
  EXPECT_EQ(replies[0].get<u32_id>(mbus::FLD_ERR_CODE), mbus::ERR_TIMEOUT);
  EXPECT_GE(clock.nowMs() - t0, kDayMs);
  EXPECT_LE(clock.nowMs() - t0, kDayMs + 10);
}

TEST_F(PendingRequestTest, DefaultTimeoutIsTenSeconds) {
  mbus::ManualClock& clock = pauseClock();
  const uint64_t t0 = clock.nowMs();
  start(std::nullopt);         // 10000 ms -> 1000 units
  start(10000);                // the same, given
  start(9990);                 // 999 units: fires first
  std::vector<uint64_t> took;  // clock time of each reply since the start
  ASSERT_TRUE(runUntil(
      looper,
      [&] {
        while (took.size() < replies.size()) took.push_back(clock.nowMs() - t0);
        return replies.size() == 3;
      },
      std::chrono::seconds(5)));
  ASSERT_EQ(took.size(), 3u);
  // Never early; at most one timer unit late.
  EXPECT_GE(took[0], 9990u);
  EXPECT_LT(took[0], 10000u);
  for (size_t i : {1, 2}) {
    EXPECT_GE(took[i], 10000u) << i;
    EXPECT_LT(took[i], 10010u) << i;
  }
  for (auto& r : replies) EXPECT_EQ(r, mbus::errorMsg(ERR_TIMEOUT, "timeout"));
}

TEST_F(PendingRequestTest, ExactlyOneReplyWhicheverEndComesFirst) {
  // Ends by complete() just before its timer is due: the timer must not
  // send a second reply, nor touch the deleted request.
  TestRequest* a = start(20);
  TestRequest* b = start(20);
  TestRequest* c = start(0);
  a->complete();
  b->fail("send: Broken pipe");
  c->complete();
  runFor(std::chrono::milliseconds(100));
  ASSERT_EQ(replies.size(), 3u);
  EXPECT_EQ(replies[0].get<u32_id>(mbus::FLD_STATUS), mbus::STATUS_OK);
  EXPECT_EQ(replies[1].get<u32_id>(mbus::FLD_STATUS), mbus::STATUS_FAILED);
  EXPECT_EQ(replies[2].get<u32_id>(mbus::FLD_STATUS), mbus::STATUS_OK);
}

TEST_F(PendingRequestTest, ElapsedIsRightAcrossAWrapOfTheMillisecondCount) {
  // Started just before the 32-bit count wrapped; ends after it.
  TestRequest* r = start(std::nullopt);
  const uint32_t before = r->nowMs();
  r->setStartTime(0xffffff00u);
  r->complete();
  const uint32_t after = loopNow();
  pass();
  ASSERT_EQ(replies.size(), 1u);
  const uint32_t elapsed = replies[0].get<u32_id>(FLD_ELAPSED);
  EXPECT_GE(elapsed, before + 0x100u);
  EXPECT_LE(elapsed, after + 0x100u);
}

// The start time is the loop's time, which is CLOCK_MONOTONIC by default,
// in whole milliseconds cut to 32 bits.
TEST_F(PendingRequestTest, StartTimeIsTheLoopsMonotonicMillisecondCount) {
  const uint32_t before = loopNow();
  TestRequest* r = start(std::nullopt);
  const uint32_t at = r->startedAt();
  EXPECT_EQ(at, static_cast<uint32_t>(looper.nowMs()));
  EXPECT_LE(at - before, 100u);  // wrapping difference, small
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  const uint32_t want = static_cast<uint32_t>(ts.tv_sec * 1000 + ts.tv_nsec / 1000000);
  EXPECT_LE(want - at, 100u);
  r->complete();
}

// A clock put into the loop sets the start time and the elapsed time alike,
// so both agree with the timeouts.
TEST_F(PendingRequestTest, ElapsedIsMeasuredOnTheLoopsClock) {
  mbus::ManualClock& clock = pauseClock();
  TestRequest* r = start(60000);
  EXPECT_EQ(r->startedAt(), static_cast<uint32_t>(clock.nowMs()));
  clock.advance(1000);
  looper.runOnce(0);  // a pass takes the clock's time
  EXPECT_EQ(r->nowMs() - r->startedAt(), 1000u);
  clock.advance(234);  // read between passes too
  r->complete();
  pass();
  ASSERT_EQ(replies.size(), 1u);
  EXPECT_EQ(replies[0].get<u32_id>(FLD_ELAPSED), 1234u);
}

}  // namespace
