// Timers: through the socket loop with the real clock, and through a bare
// wheel driven by a made-up clock where exact ticks and order matter.
#include "mbus/timer.hpp"

#include <gtest/gtest.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <memory>
#include <numeric>
#include <random>
#include <vector>

#include "mbus/thin_runner.hpp"
#include "support/harness.hpp"
#include "support/loop_check.hpp"

using mbus::ThinRunner;
using mbus::Timer;
using testing_support::runUntil;

namespace {

TEST(Timer, FiresOnceAndDisarms) {
  ThinRunner loop;
  testing_support::LoopEndsEmpty ends{loop};
  int fired = 0;
  Timer t(loop, 1, [&] { ++fired; });
  EXPECT_TRUE(t.armed());
  ASSERT_TRUE(runUntil(loop, [&] { return fired > 0; }));
  EXPECT_FALSE(t.armed());
  runUntil(
      loop, [] { return false; }, std::chrono::milliseconds(50));
  EXPECT_EQ(fired, 1);
  EXPECT_EQ(loop.timers().size(), 0u);
}

TEST(Timer, MoveAssignCancelsTheHeldTimer) {
  ThinRunner loop;
  testing_support::LoopEndsEmpty ends{loop};
  int first = 0, second = 0;
  Timer t(loop, 1, [&] { ++first; });
  t = Timer(loop, 2, [&] { ++second; });
  ASSERT_TRUE(runUntil(loop, [&] { return second > 0; }));
  runUntil(
      loop, [] { return false; }, std::chrono::milliseconds(50));
  EXPECT_EQ(first, 0);
  EXPECT_EQ(second, 1);
}

TEST(Timer, MoveAssignFromInsideItsOwnCallable) {
  ThinRunner loop;
  testing_support::LoopEndsEmpty ends{loop};
  struct Holder {
    Timer t;
    std::vector<std::string> log;
  } h;
  const std::string tag(100, 'x');  // heap-held: a freed callable shows under ASan
  h.t = Timer(loop, 0, [&loop, &h, tag] {
    h.t = Timer();  // cancels nothing: this timer has already left the wheel
    h.log.push_back("first " + tag.substr(0, 1));
    h.t = Timer(loop, 1, [&h] { h.log.push_back("second"); });
    h.log.push_back("after " + tag.substr(0, 1));
  });
  ASSERT_TRUE(runUntil(loop, [&] { return h.log.size() == 3; }));
  runUntil(
      loop, [] { return false; }, std::chrono::milliseconds(50));
  EXPECT_EQ(h.log, (std::vector<std::string>{"first x", "after x", "second"}));
}

TEST(Timer, CallableMayDestroyItsHolder) {
  ThinRunner loop;
  testing_support::LoopEndsEmpty ends{loop};
  struct Holder {
    Timer t;
  };
  auto* h = new Holder;
  bool fired = false;
  h->t = Timer(loop, 0, [h, &fired] {
    delete h;
    fired = true;
  });
  ASSERT_TRUE(runUntil(loop, [&] { return fired; }));
  EXPECT_EQ(loop.timers().size(), 0u);
}

TEST(Timer, DestroyingCancels) {
  ThinRunner loop;
  testing_support::LoopEndsEmpty ends{loop};
  int fired = 0;
  auto t = std::make_unique<Timer>(loop, 1, [&] { ++fired; });
  auto z = std::make_unique<Timer>(loop, 0, [&] { ++fired; });
  t.reset();
  z.reset();
  EXPECT_EQ(loop.timers().size(), 0u);
  runUntil(
      loop, [] { return false; }, std::chrono::milliseconds(50));
  EXPECT_EQ(fired, 0);
}

TEST(Timer, ZeroDurationFiresOnALaterPassNeverInsideTheCaller) {
  ThinRunner loop;
  testing_support::LoopEndsEmpty ends{loop};
  int pass = 0, firedIn = -1, nestedIn = -1;
  Timer nested;
  Timer t(loop, 0, [&] {
    firedIn = pass;
    nested = Timer(loop, 0, [&] { nestedIn = pass; });
    EXPECT_EQ(nestedIn, -1);
  });
  EXPECT_EQ(firedIn, -1);  // not inside the constructor
  for (pass = 1; pass <= 3; ++pass) loop.runOnce(1000);
  EXPECT_EQ(firedIn, 1);
  EXPECT_EQ(nestedIn, 2);  // armed by a timer: the next pass, not the same batch
}

TEST(Timer, ZeroDurationRearmedFromItsCallableDoesNotStarveTheLoop) {
  ThinRunner loop;
  testing_support::LoopEndsEmpty ends{loop};
  struct Spinner {
    ThinRunner& loop;
    Timer t;
    int runs = 0;
    void arm() {
      t = Timer(loop, 0, [this] {
        ++runs;
        arm();
      });
    }
  } spinner{loop, {}, 0};
  spinner.arm();
  const int efd = eventfd(1, EFD_NONBLOCK);  // stays readable
  int socketEvents = 0;
  loop.addSocket(efd, mbus::EV_READ, [&](int, unsigned) { ++socketEvents; });
  for (int i = 0; i < 10; ++i) loop.runOnce(1000);
  EXPECT_EQ(spinner.runs, 10);  // once per pass
  EXPECT_EQ(socketEvents, 10);  // the socket is served all along
  loop.removeSocket(efd);
  close(efd);
}

TEST(Timer, ZeroDurationTimersFireInArmingOrder) {
  ThinRunner loop;
  testing_support::LoopEndsEmpty ends{loop};
  std::vector<int> order;
  std::vector<Timer> timers;
  timers.reserve(50);
  for (int i = 0; i < 50; ++i) timers.emplace_back(loop, 0, [&order, i] { order.push_back(i); });
  loop.runOnce(1000);
  std::vector<int> want(50);
  std::iota(want.begin(), want.end(), 0);
  EXPECT_EQ(order, want);
}

TEST(Timer, CancellingATimerDueInTheSameBatchStopsIt) {
  ThinRunner loop;
  testing_support::LoopEndsEmpty ends{loop};
  int aRuns = 0, bRuns = 0, cRuns = 0;
  Timer b, c;
  Timer a(loop, 0, [&] {
    ++aRuns;
    b = Timer();                               // cancelled
    c = Timer(loop, 0, [&] { cRuns += 10; });  // replaced by a fresh one
  });
  b = Timer(loop, 0, [&] { ++bRuns; });
  c = Timer(loop, 0, [&] { ++cRuns; });
  loop.runOnce(1000);
  EXPECT_EQ(aRuns, 1);
  EXPECT_EQ(bRuns, 0);
  EXPECT_EQ(cRuns, 0);
  loop.runOnce(1000);
  EXPECT_EQ(cRuns, 10);
}

// A limit given in milliseconds is rounded up to whole timer units: on a
// paused clock, armed at every offset within a tick, no limit from 1 ms to
// 1 s ends before its time, and none more than two ticks after it.
TEST(Timer, LimitsInMillisecondsNeverEndEarly) {
  const uint32_t limits[] = {1, 2, 5, 9, 10, 11, 15, 19, 20, 21, 25, 99, 100, 101, 250, 999, 1000};
  mbus::ManualClock clock(7'000'000'000);
  ThinRunner loop;
  testing_support::LoopEndsEmpty ends{loop};
  loop.setClock(&clock);
  for (const uint32_t ms : limits) {
    for (uint64_t offset = 0; offset < mbus::kTimerUnitMs; ++offset) {
      clock.advance(1);  // a new offset within the tick for each arming
      loop.runOnce(0);
      const uint64_t armedAt = loop.nowMs();
      uint64_t firedAt = 0;
      Timer t(loop, mbus::timerUnitsFor(ms), [&] { firedAt = loop.nowMs(); });
      while (firedAt == 0) loop.runOnce();  // the clock jumps to the timer
      EXPECT_GE(firedAt - armedAt, ms) << ms << " ms armed at " << armedAt;
      EXPECT_LT(firedAt - armedAt, ms + 2 * mbus::kTimerUnitMs) << ms << " ms armed at " << armedAt;
    }
  }
  EXPECT_EQ(mbus::timerUnitsFor(0), 0u);
  EXPECT_EQ(mbus::timerUnitsFor(uint64_t{UINT32_MAX} * 100), UINT32_MAX);
  loop.setClock(nullptr);
}

TEST(Timer, LongDurationsAreAccepted) {
  ThinRunner loop;
  testing_support::LoopEndsEmpty ends{loop};
  bool fired = false;
  Timer t(loop, 0xffffffffu / 10, [&] { fired = true; });
  Timer u(loop, 0xffffffffu, [&] { fired = true; });
  EXPECT_TRUE(t.armed());
  EXPECT_TRUE(u.armed());
  const int wait = loop.sleepTime();
  EXPECT_GT(wait, 0);
  EXPECT_LE(wait, 256 * 10 + 10);  // wakes at the wheel's next turn at the latest
  loop.runOnce(0);
  EXPECT_FALSE(fired);
  t.cancel();
  u = Timer();
  EXPECT_EQ(loop.timers().size(), 0u);
}

TEST(Timer, HundredThousandTimersEachFireOnceThroughTheLoop) {
  ThinRunner loop;
  testing_support::LoopEndsEmpty ends{loop};
  constexpr int kCount = 100000;
  std::vector<int> fired(kCount, 0);
  std::vector<Timer> timers;
  timers.reserve(kCount);
  for (int i = 0; i < kCount; ++i) timers.emplace_back(loop, i % 20, [&fired, i] { ++fired[i]; });
  for (int i = 1; i < kCount; i += 2) timers[i].cancel();
  ASSERT_TRUE(runUntil(loop, [&] { return loop.timers().size() == 0; }));
  runUntil(
      loop, [] { return false; }, std::chrono::milliseconds(30));
  for (int i = 0; i < kCount; ++i) ASSERT_EQ(fired[i], i % 2 == 0 ? 1 : 0) << "timer " << i;
}

// A bare wheel on a made-up clock: exact ticks, order and cascades over
// hours of timer time in milliseconds of test time.
class Wheel : public ::testing::Test {
 protected:
  struct Armed {
    uint32_t duration;
    uint64_t armedAtMs;
    uint64_t wantTick;  // tick of the runDue that must fire it
    int firedAtTick = -1;
    int fireCount = 0;
  };

  // Arms a timer of duration d at nowMs; returns its index.
  size_t arm(uint32_t d) {
    const size_t i = armed_.size();
    const uint64_t unit = mbus::kTimerUnitMs;
    const uint64_t want = d == 0 ? now_ / unit + 1 : (now_ + d * unit + unit - 1) / unit;
    armed_.push_back({d, now_, want});
    timers_.push_back(std::make_unique<Timer>());
    wheel_.arm(*timers_.back(), d, now_, [this, i] {
      Armed& a = armed_[i];
      if (a.fireCount++ == 0) a.firedAtTick = static_cast<int>(now_ / mbus::kTimerUnitMs);
      order_.push_back(i);
    });
    return i;
  }
  // Moves the clock to ms and runs due timers there.
  void runTo(uint64_t ms) {
    now_ = ms;
    wheel_.runDue(now_);
  }
  // Moves the clock to endMs, one tick at a time around every deadline on
  // the way and in big steps between them.
  void advanceTo(uint64_t endMs) {
    const uint64_t unit = mbus::kTimerUnitMs;
    std::vector<uint64_t> ticks;
    for (auto& a : armed_)
      if (a.wantTick * unit > now_ && a.wantTick * unit <= endMs) ticks.push_back(a.wantTick);
    std::sort(ticks.begin(), ticks.end());
    ticks.erase(std::unique(ticks.begin(), ticks.end()), ticks.end());
    for (uint64_t t : ticks) {
      if ((t - 1) * unit > now_) runTo((t - 1) * unit);
      runTo(t * unit);
    }
    if (endMs > now_) runTo(endMs);
  }
  // Runs until every timer has had its chance, and well beyond.
  void runAll() {
    uint64_t last = now_;
    for (auto& a : armed_) last = std::max(last, a.wantTick * mbus::kTimerUnitMs);
    advanceTo(last + 1000 * mbus::kTimerUnitMs);
  }

  mbus::detail::TimerWheel wheel_;
  uint64_t now_ = 7'000'000'003;  // not on a tick boundary
  std::vector<Armed> armed_;
  std::vector<std::unique_ptr<Timer>> timers_;
  std::vector<size_t> order_;
};

TEST_F(Wheel, EveryTimerFiresAtItsDeadlineTickAcrossCascades) {
  // Durations on and around each level's boundary, armed at several
  // positions of the wheel, plus random ones.
  const std::vector<uint32_t> edges = {0,       1,
                                       2,       254,
                                       255,     256,
                                       257,     511,
                                       512,     16383,
                                       16384,   16385,
                                       16639,   16640,
                                       16641,   32768,
                                       1 << 20, (1 << 20) + 1,
                                       1 << 21, (1 << 26) - 1,
                                       1 << 26, (1 << 26) + 300};
  std::mt19937 rng(12345);
  for (uint64_t offset : {0, 1, 255, 256, 16383, 70000}) {
    advanceTo(now_ + offset * mbus::kTimerUnitMs + 3);
    for (uint32_t d : edges) arm(d);
    for (int i = 0; i < 30; ++i) arm(rng() % (1 << 18));
  }
  runAll();
  for (size_t i = 0; i < armed_.size(); ++i) {
    SCOPED_TRACE("timer " + std::to_string(i) + " duration " + std::to_string(armed_[i].duration));
    EXPECT_EQ(armed_[i].fireCount, 1);
    EXPECT_EQ(armed_[i].firedAtTick, static_cast<int64_t>(armed_[i].wantTick));
  }
  EXPECT_EQ(wheel_.size(), 0u);
}

TEST_F(Wheel, TimerCascadedAtALevelBoundaryKeepsItsTick) {
  // A timer in an upper level that is due one root turn after the boundary
  // at which its slot is cascaded lands in the root slot collected at that
  // very boundary unless placement counts from the tick being collected.
  const uint64_t unit = mbus::kTimerUnitMs;
  for (int bits : {14, 20}) {
    for (uint64_t extra : {255u, 256u, 257u}) {
      const uint64_t nextTick = now_ / unit + 1;
      const uint64_t boundary = ((nextTick >> bits) + 2) << bits;
      const uint64_t dueTick = boundary + extra;
      const uint64_t firstTick = (now_ + unit - 1) / unit;
      arm(static_cast<uint32_t>(dueTick - firstTick));
      ASSERT_EQ(armed_.back().wantTick, dueTick);
      runAll();
    }
  }
  for (auto& a : armed_) {
    SCOPED_TRACE("duration " + std::to_string(a.duration));
    EXPECT_EQ(a.fireCount, 1);
    EXPECT_EQ(a.firedAtTick, static_cast<int64_t>(a.wantTick));
  }
}

// The loop sleeps for waitMs: it may wake early, to cascade, but never past
// a deadline, whatever tick the last run left the wheel at; the tick just
// before a root turn, whose successor is not yet collected, included.
TEST_F(Wheel, WaitFromAnyTickNeverReachesPastTheNextDeadline) {
  const uint64_t unit = mbus::kTimerUnitMs;
  for (uint32_t d : {1u, 255u, 256u, 257u, 1000u, 16384u + 300u}) {
    const size_t i = arm(d);
    const uint64_t dueMs = armed_[i].wantTick * unit;
    for (uint64_t ms = now_; ms < dueMs; ms += unit) {
      runTo(ms);
      ASSERT_LE(now_ + wheel_.waitMs(now_), dueMs) << "duration " << d << ", tick " << ms / unit;
    }
    runTo(dueMs);
    EXPECT_EQ(armed_[i].fireCount, 1) << "duration " << d;
  }
}

TEST_F(Wheel, HundredThousandTimersFireInDeadlineThenArmingOrder) {
  constexpr int kCount = 100000;
  std::mt19937 rng(99);
  for (int i = 0; i < kCount; ++i) arm(rng() % 20000);  // many equal deadlines
  runAll();
  std::vector<size_t> want(kCount);
  std::iota(want.begin(), want.end(), 0);
  std::stable_sort(want.begin(), want.end(),
                   [&](size_t a, size_t b) { return armed_[a].wantTick < armed_[b].wantTick; });
  ASSERT_EQ(order_.size(), want.size());
  EXPECT_TRUE(order_ == want);
  for (auto& a : armed_) ASSERT_EQ(a.fireCount, 1);
}

TEST_F(Wheel, CancellingHalfLeavesExactlyTheOtherHalf) {
  constexpr int kCount = 100000;
  std::mt19937 rng(7);
  for (int i = 0; i < kCount; ++i) arm(rng() % 20000);
  for (int i = 1; i < kCount; i += 2) wheel_.unlink(*timers_[i]);
  EXPECT_EQ(wheel_.size(), static_cast<size_t>(kCount / 2));
  runAll();
  for (int i = 0; i < kCount; ++i) ASSERT_EQ(armed_[i].fireCount, i % 2 == 0 ? 1 : 0) << i;
  EXPECT_EQ(wheel_.size(), 0u);
}

TEST_F(Wheel, WaitNeverOvershootsTheNextDeadline) {
  for (uint32_t d : {1u, 3u, 255u, 300u, 20000u}) {
    arm(d);
    const int wait = wheel_.waitMs(now_);
    EXPECT_GE(wait, 0);
    EXPECT_LE(now_ + wait, armed_.back().wantTick * mbus::kTimerUnitMs) << "duration " << d;
    wheel_.unlink(*timers_.back());
  }
}

}  // namespace
