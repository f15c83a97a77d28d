// Lifetimes on the loop: calls deferred to the end of a pass, objects
// destroyed after it, posts from other threads, and the loop's clock. Under
// ASan a call that reaches an object already gone fails the case.
#include <gtest/gtest.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "mbus/thin_runner.hpp"
#include "support/loop_check.hpp"

using mbus::DeferredCall;
using mbus::ManualClock;
using mbus::ThinRunner;
using mbus::Timer;

namespace {

// An object that writes its own end into a log.
struct Noted {
  Noted(std::vector<std::string>& log, std::string name) : log(log), name(std::move(name)) {}
  ~Noted() { log.push_back("~" + name); }
  std::vector<std::string>& log;
  std::string name;
};

// An owner of a flush-once-per-pass call, as a transport holds one.
struct Flusher {
  explicit Flusher(std::vector<std::string>& out) : log(out) {
    flush.setFunction([this] { log.push_back("flush " + std::to_string(++flushes)); });
  }
  std::vector<std::string>& log;
  int flushes = 0;
  DeferredCall flush;
};

TEST(DeferredCall, RunsOnceAtTheEndOfThePassHoweverOftenScheduled) {
  ThinRunner loop;
  testing_support::LoopEndsEmpty ends{loop};
  std::vector<std::string> log;
  Flusher f(log);
  f.flush.schedule(loop);
  f.flush.schedule(loop);
  EXPECT_TRUE(f.flush.scheduled());
  EXPECT_EQ(loop.sleepTime(), 0);
  loop.runOnce(0);
  EXPECT_EQ(log, std::vector<std::string>{"flush 1"});
  EXPECT_FALSE(f.flush.scheduled());
  loop.runOnce(0);
  EXPECT_EQ(log.size(), 1u);
  f.flush.schedule(loop);  // and again, in a later pass
  loop.runOnce(0);
  EXPECT_EQ(log, (std::vector<std::string>{"flush 1", "flush 2"}));
}

TEST(DeferredCall, DestroyingTheOwnerInThePassItScheduledCancelsIt) {
  ThinRunner loop;
  testing_support::LoopEndsEmpty ends{loop};
  std::vector<std::string> log;
  auto f = std::make_unique<Flusher>(log);
  f->flush.schedule(loop);
  f.reset();
  loop.runOnce(0);
  EXPECT_TRUE(log.empty());
}

TEST(DeferredCall, AnEarlierCallMayDestroyALaterOneOfTheSameBatchOrItself) {
  ThinRunner loop;
  testing_support::LoopEndsEmpty ends{loop};
  std::vector<std::string> log;
  auto victim = std::make_unique<Flusher>(log);
  auto self = std::make_unique<Flusher>(log);
  DeferredCall killer([&] {
    log.push_back("killer");
    victim.reset();
  });
  self->flush.setFunction([&] {
    log.push_back("self");
    self.reset();  // its own callable is still running
  });
  killer.schedule(loop);
  victim->flush.schedule(loop);
  self->flush.schedule(loop);
  loop.runOnce(0);
  EXPECT_EQ(log, (std::vector<std::string>{"killer", "self"}));
  EXPECT_FALSE(self);
}

TEST(DeferredCall, ScheduledFromItsOwnCallRunsInALaterRound) {
  ThinRunner loop;
  testing_support::LoopEndsEmpty ends{loop};
  int runs = 0;
  DeferredCall again;
  again.setFunction([&] {
    if (++runs < 3) again.schedule(loop);
  });
  again.schedule(loop);
  loop.runOnce(0);
  EXPECT_EQ(runs, 3);  // rounds of one pass
}

TEST(DeleteLater, DestroysAfterThePassInOrderAndNestedHandOversWaitARound) {
  ThinRunner loop;
  testing_support::LoopEndsEmpty ends{loop};
  std::vector<std::string> log;
  struct Chain {
    Chain(ThinRunner& loop, std::vector<std::string>& log) : loop(loop), log(log) {}
    ~Chain() {
      log.push_back("~chain");
      // Handed over while the list is being emptied: destroyed in the next round.
      loop.deleteLater(new Noted(log, "nested"));
    }
    ThinRunner& loop;
    std::vector<std::string>& log;
  };
  loop.deleteLater(new Noted(log, "first"));
  loop.deleteLater(new Chain(loop, log));
  loop.deleteLater(new Noted(log, "last"));
  EXPECT_TRUE(log.empty());  // nothing before the pass ends
  EXPECT_EQ(loop.sleepTime(), 0);
  loop.runOnce(0);
  EXPECT_EQ(log, (std::vector<std::string>{"~first", "~chain", "~last"}));
  loop.runOnce(0);
  EXPECT_EQ(log.back(), "~nested");
}

TEST(DeleteLater, WhatIsLeftGoesWithTheLoop) {
  std::vector<std::string> log;
  {
    ThinRunner loop;
    loop.deleteLater(new Noted(log, "left"));
  }
  EXPECT_EQ(log, std::vector<std::string>{"~left"});
}

TEST(Post, ThreadsReachTheLoopInOrderAndWakeIt) {
  ThinRunner loop;
  testing_support::LoopEndsEmpty ends{loop};
  constexpr int kThreads = 4, kEach = 2000;
  std::vector<int> seen[kThreads];
  std::atomic<int> done{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i)
        ASSERT_TRUE(loop.post([&, t, i] {
          seen[t].push_back(i);
          ++done;
        }));
    });
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  // runOnce(-1) would sleep for ever but for the posts' wake-ups.
  while (done < kThreads * kEach && std::chrono::steady_clock::now() < end) loop.runOnce(1000);
  for (auto& th : threads) th.join();
  ASSERT_EQ(done.load(), kThreads * kEach);
  for (auto& s : seen) {
    ASSERT_EQ(s.size(), size_t(kEach));
    for (int i = 0; i < kEach; ++i) ASSERT_EQ(s[i], i);  // each thread's order kept
  }
}

TEST(Post, AHandleKeptPastTheLoopDropsPosts) {
  std::shared_ptr<mbus::PostBox> box;
  {
    ThinRunner loop;
    testing_support::LoopEndsEmpty ends{loop};
    box = loop.postBox();
    EXPECT_TRUE(box->post([] {}));
  }
  EXPECT_FALSE(box->post([] { ADD_FAILURE() << "ran without a loop"; }));
}

TEST(Clock, PausedClockJumpsToTheNextTimerInNoRealTime) {
  ThinRunner loop;
  ManualClock clock;
  testing_support::LoopEndsEmpty ends{loop};
  loop.setClock(&clock);
  const uint64_t start = loop.nowMs();
  std::vector<uint64_t> firedAt;
  Timer longOne(loop, 1000, [&] { firedAt.push_back(loop.nowMs() - start); });  // 10 s
  Timer shortOne(loop, 30, [&] { firedAt.push_back(loop.nowMs() - start); });   // 300 ms
  const auto t0 = std::chrono::steady_clock::now();
  while (firedAt.size() < 2) loop.runOnce();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(2));
  ASSERT_EQ(firedAt.size(), 2u);
  // Never early, and at most a tick late.
  EXPECT_GE(firedAt[0], 300u);
  EXPECT_LE(firedAt[0], 320u);
  EXPECT_GE(firedAt[1], 10000u);
  EXPECT_LE(firedAt[1], 10020u);
  loop.setClock(nullptr);
}

// Two loops in one thread are wholly apart: each fires only its own timers
// and hears only its own descriptors, cancelling on one leaves the other's
// count alone, and they may end in either order, with timers, watches and
// calls still held on each (which then find themselves let go).
TEST(Loops, TwoInOneThreadAreIndependentAndEndInEitherOrder) {
  for (const bool firstEndsFirst : {true, false}) {
    SCOPED_TRACE(firstEndsFirst ? "first loop ends first" : "second loop ends first");
    struct Side {
      std::unique_ptr<ThinRunner> loop = std::make_unique<ThinRunner>();
      int fd = eventfd(1, EFD_NONBLOCK | EFD_CLOEXEC);  // always readable
      mbus::IoWatch watch;
      Timer soon, later;
      DeferredCall call;
      int fired = 0, heard = 0, called = 0;
      ~Side() { close(fd); }
    } sides[2];
    for (Side& s : sides) {
      ASSERT_FALSE(s.watch.start(*s.loop, s.fd, mbus::EV_READ, [&s](unsigned) { ++s.heard; }));
      s.soon = Timer(*s.loop, 0, [&s] { ++s.fired; });
      s.later = Timer(*s.loop, 1000, [&s] { ++s.fired; });
      s.call.setFunction([&s] { ++s.called; });
      s.call.schedule(*s.loop);
    }
    // The second loop's timer is cancelled while only the first one runs.
    sides[1].later.cancel();
    EXPECT_EQ(sides[0].loop->armedTimers(), 2u);
    EXPECT_EQ(sides[1].loop->armedTimers(), 1u);
    sides[0].loop->runOnce(0);
    EXPECT_EQ(sides[0].fired, 1);
    EXPECT_EQ(sides[0].heard, 1);
    EXPECT_EQ(sides[0].called, 1);
    EXPECT_EQ(sides[1].fired + sides[1].heard + sides[1].called, 0);
    EXPECT_EQ(sides[0].loop->armedTimers(), 1u);
    EXPECT_EQ(sides[1].loop->armedTimers(), 1u);
    sides[1].call.schedule(*sides[1].loop);  // asked twice: still one call

    Side& gone = sides[firstEndsFirst ? 0 : 1];
    Side& kept = sides[firstEndsFirst ? 1 : 0];
    gone.loop.reset();
    EXPECT_FALSE(gone.later.armed() || gone.soon.armed());
    EXPECT_FALSE(gone.watch.active());
    EXPECT_FALSE(gone.call.scheduled());
    // What is held on the loop that went can still be re-armed elsewhere
    // and dropped: nothing of it points into the old loop.
    gone.later = Timer(*kept.loop, 0, [&gone] { ++gone.fired; });
    const int goneFired = gone.fired;
    kept.loop->runOnce(0);
    EXPECT_EQ(gone.fired, goneFired + 1);
    EXPECT_GE(kept.heard, 1);
    EXPECT_GE(kept.called, 1);
    kept.watch.stop();
    kept.later.cancel();
    testing_support::expectLoopEmpty(*kept.loop);
  }
}

TEST(Clock, ReadOncePerPass) {
  struct Counting : mbus::Clock {
    uint64_t nowMs() override {
      ++reads;
      return mbus::MonotonicClock::readMs();
    }
    int reads = 0;
  } clock;
  ThinRunner loop;
  testing_support::LoopEndsEmpty ends{loop};
  loop.setClock(&clock);
  Timer a(loop, 0, [] {});
  Timer b(loop, 0, [] {});
  DeferredCall c([] {});
  c.schedule(loop);
  clock.reads = 0;
  loop.runOnce(0);
  EXPECT_EQ(clock.reads, 1);
  loop.setClock(nullptr);
}

}  // namespace
