// The loop's ownership records from the owner's side: a watch with nothing
// to watch leaves the loop asleep even on a hung-up descriptor; a watch may
// be destroyed inside its own callable; a deferred call dies with its owner.
// Under ASan a callable freed while it runs, or a call reaching a destroyed
// owner, fails the test.
#include "mbus/io_watch.hpp"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "mbus/deferred_call.hpp"
#include "mbus/thin_runner.hpp"
#include "mbus/timer.hpp"
#include "support/loop_check.hpp"

using mbus::DeferredCall;
using mbus::EV_READ;
using mbus::IoWatch;
using mbus::ThinRunner;
using namespace std::chrono_literals;

namespace {

// A connected pair of stream sockets; hangUp() closes the peer's end.
struct SocketPair {
  SocketPair() { EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, fds), 0); }
  ~SocketPair() {
    for (int fd : fds)
      if (fd >= 0) close(fd);
  }
  int ours() const { return fds[0]; }
  void hangUp() {
    close(fds[1]);
    fds[1] = -1;
  }
  void peerWrites() { EXPECT_EQ(write(fds[1], "x", 1), 1); }
  int fds[2] = {-1, -1};
};

// Passes the loop makes in about 200 ms when each may sleep that long.
int passesIn200Ms(ThinRunner& loop) {
  int passes = 0;
  const auto end = std::chrono::steady_clock::now() + 200ms;
  while (std::chrono::steady_clock::now() < end && passes < 1000000) {
    loop.runOnce(200);
    ++passes;
  }
  return passes;
}

// The ways a descriptor ends up attached with an empty interest; each may
// also give it its interest back.
struct EmptyInterest {
  const char* name;
  std::function<void(ThinRunner&, IoWatch&, int fd, std::function<void(unsigned)>)> attach;
  std::function<void(ThinRunner&, IoWatch&, int fd)> restore;
};

const EmptyInterest kEmptyInterests[] = {
    {"addSocket with mask 0",
     [](ThinRunner& loop, IoWatch&, int fd, std::function<void(unsigned)> cb) {
       loop.addSocket(fd, 0, [cb](int, unsigned events) { cb(events); });
     },
     [](ThinRunner& loop, IoWatch&, int fd) { loop.changeSocket(fd, EV_READ); }},
    {"changeSocket to 0",
     [](ThinRunner& loop, IoWatch&, int fd, std::function<void(unsigned)> cb) {
       loop.addSocket(fd, EV_READ, [cb](int, unsigned events) { cb(events); });
       loop.changeSocket(fd, 0);
     },
     [](ThinRunner& loop, IoWatch&, int fd) { loop.changeSocket(fd, EV_READ); }},
    {"IoWatch started with 0",
     [](ThinRunner& loop, IoWatch& w, int fd, std::function<void(unsigned)> cb) {
       EXPECT_FALSE(w.start(loop, fd, 0, cb));
     },
     [](ThinRunner&, IoWatch& w, int) { EXPECT_FALSE(w.setInterest(EV_READ)); }},
    {"IoWatch set to 0",
     [](ThinRunner& loop, IoWatch& w, int fd, std::function<void(unsigned)> cb) {
       EXPECT_FALSE(w.start(loop, fd, EV_READ, cb));
       EXPECT_FALSE(w.setInterest(0));
     },
     [](ThinRunner&, IoWatch& w, int) { EXPECT_FALSE(w.setInterest(EV_READ)); }},
};

// A hang-up is reported whatever the interest, so a descriptor left in the
// epoll set with an empty mask woke every pass at once (over 100,000 passes
// in 200 ms) without any callable to hear of it.
TEST(IoWatchTest, HungUpDescriptorWithEmptyInterestLetsTheLoopSleep) {
  for (const EmptyInterest& c : kEmptyInterests) {
    SCOPED_TRACE(c.name);
    ThinRunner loop;
    testing_support::LoopEndsEmpty ends{loop};
    IoWatch watch;
    SocketPair pair;
    std::vector<unsigned> seen;
    c.attach(loop, watch, pair.ours(), [&](unsigned events) { seen.push_back(events); });
    pair.hangUp();
    pollfd p{pair.ours(), 0, 0};
    ASSERT_EQ(poll(&p, 1, 0), 1);
    ASSERT_TRUE(p.revents & POLLHUP);  // the fixture's premise

    EXPECT_LT(passesIn200Ms(loop), 10);
    EXPECT_TRUE(seen.empty());
    EXPECT_TRUE(loop.isRegistered(pair.ours()));

    // Still attached: with its interest back the hang-up is heard at once.
    c.restore(loop, watch, pair.ours());
    loop.runOnce(1000);
    EXPECT_EQ(seen, std::vector<unsigned>{EV_READ});
    // What addSocket registered is the loop's own record: out, as an owner
    // would take it out.
    loop.removeSocket(pair.ours());
  }
}

// What a callable may do to watches inside one pass, with two descriptors
// ready in it and never read: the callable keeps running on valid memory
// (its captures are read after the deed) and no event reaches a watch that
// is gone or stopped.
struct InsideCallable {
  const char* name;
  // Done by the callable of watch `self`; `other` is the second watch.
  std::function<void(std::unique_ptr<IoWatch>& self, std::unique_ptr<IoWatch>& other)> deed;
  int callsInThePass;  // of the two callables
  int callsInTwoMore;  // by a watch left attached to its unread descriptor
  size_t registeredAfter;
};

const InsideCallable kInsideCallables[] = {
    {"destroys its own watch", [](auto& self, auto&) { self.reset(); }, 2, 0, 0},
    {"stops its own watch", [](auto& self, auto&) { self->stop(); }, 2, 0, 0},
    {"destroys the other watch", [](auto&, auto& other) { other.reset(); }, 1, 2, 1},
};

TEST(IoWatchTest, WatchMayBeDestroyedOrStoppedInsideItsOwnCallable) {
  for (const InsideCallable& c : kInsideCallables) {
    SCOPED_TRACE(c.name);
    ThinRunner loop;
    testing_support::LoopEndsEmpty ends{loop};
    SocketPair a, b;
    std::unique_ptr<IoWatch> watches[2] = {std::make_unique<IoWatch>(),
                                           std::make_unique<IoWatch>()};
    std::vector<std::string> calls;
    for (int i = 0; i < 2; ++i) {
      // Long enough to live on the heap, where ASan sees a freed capture.
      const std::string tag = std::string(64, 'w') + std::to_string(i);
      ASSERT_FALSE(watches[i]->start(loop, (i == 0 ? a : b).ours(), EV_READ, [&, i, tag](unsigned) {
        c.deed(watches[i], watches[1 - i]);
        calls.push_back(tag);
      }));
    }
    a.peerWrites();
    b.peerWrites();
    loop.runOnce(1000);
    EXPECT_EQ(static_cast<int>(calls.size()), c.callsInThePass);
    for (const std::string& tag : calls) EXPECT_EQ(tag.substr(0, 64), std::string(64, 'w'));
    calls.clear();
    loop.runOnce(50);
    loop.runOnce(50);
    EXPECT_EQ(static_cast<int>(calls.size()), c.callsInTwoMore);
    EXPECT_EQ(loop.registeredCount(), c.registeredAfter);
  }
}

// An object holding a DeferredCall, with state its call reads.
struct Owner {
  explicit Owner(std::vector<std::string>& log, std::string name)
      : name(std::move(name)), call([this, &log] { log.push_back(this->name); }) {}
  std::string name;
  DeferredCall call;
};

// Where in the pass the owner of a scheduled call is destroyed: by a socket
// callable, by a timer, or by a deferred call of the same batch that runs
// first.
enum class Destroyer { Socket, Timer, EarlierCall };

TEST(DeferredCallTest, DestroyingTheOwnerInTheSamePassCancelsItsCall) {
  for (Destroyer by : {Destroyer::Socket, Destroyer::Timer, Destroyer::EarlierCall}) {
    SCOPED_TRACE(static_cast<int>(by));
    ThinRunner loop;
    testing_support::LoopEndsEmpty ends{loop};
    std::vector<std::string> log;
    SocketPair pair;
    IoWatch watch;
    mbus::Timer timer;
    DeferredCall first;
    auto doomed = std::make_unique<Owner>(log, std::string(64, 'd'));
    auto kept = std::make_unique<Owner>(log, "kept");
    auto destroy = [&] { doomed.reset(); };
    switch (by) {
      case Destroyer::Socket:
        ASSERT_FALSE(watch.start(loop, pair.ours(), EV_READ, [&](unsigned) { destroy(); }));
        pair.peerWrites();
        break;
      case Destroyer::Timer:
        timer = mbus::Timer(loop, 0, destroy);
        break;
      case Destroyer::EarlierCall:
        first.setFunction(destroy);
        first.schedule(loop);
        break;
    }
    doomed->call.schedule(loop);
    kept->call.schedule(loop);
    loop.runOnce(1000);
    EXPECT_EQ(doomed, nullptr);
    EXPECT_EQ(log, std::vector<std::string>{"kept"});  // calls did run in this pass
  }
}

}  // namespace
