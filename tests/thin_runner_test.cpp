// The socket loop's re-entrancy cases, as one table run through one fixture:
// each case arranges callables on a few descriptors, one pass runs, and the
// case checks what was delivered. Under ASan a callable freed while it runs,
// or an event handed to a dead registration, fails the case.
#include "mbus/thin_runner.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "support/cout_capture.hpp"
#include "support/loop_check.hpp"

using mbus::EV_READ;
using mbus::EV_WRITE;
using mbus::ThinRunner;

namespace {

// A few descriptors, each readable and writable (eventfds with a count),
// and a log of what the callables saw.
class Pass {
 public:
  static constexpr int kFds = 3;
  Pass() {
    for (int& fd : fds) {
      fd = eventfd(1, EFD_NONBLOCK | EFD_CLOEXEC);
      EXPECT_GE(fd, 0);
    }
  }
  // Takes what the case registered out of the loop first, as an owner
  // would: the loop must then be empty (see loop_check.hpp).
  ~Pass() {
    for (int fd : fds) loop.removeSocket(fd);
    for (int fd : extra) loop.removeSocket(fd);
    for (int fd : fds) close(fd);
    for (int fd : extra) close(fd);
  }
  // A callable that logs "<name>:<events>".
  ThinRunner::SocketCallable logger(std::string name) {
    return [this, name](int, unsigned ev) { log.push_back(name + ":" + std::to_string(ev)); };
  }
  // Registers every fd with a logger named a, b, c.
  void registerAll(unsigned mask = EV_READ) {
    for (int i = 0; i < kFds; ++i) loop.addSocket(fds[i], mask, logger(std::string(1, 'a' + i)));
  }
  // An fd that is never readable: the read end of an empty pipe.
  int quietFd() {
    int p[2];
    EXPECT_EQ(pipe2(p, O_NONBLOCK | O_CLOEXEC), 0);
    extra.push_back(p[1]);
    return p[0];
  }
  int countOf(const std::string& entry) const {
    return static_cast<int>(std::count(log.begin(), log.end(), entry));
  }

  ThinRunner loop;
  testing_support::LoopEndsEmpty ends{loop};
  int fds[kFds];
  std::vector<int> extra;
  std::vector<std::string> log;
};

struct Case {
  const char* name;
  std::function<void(Pass&)> arrange;  // before the pass
  std::function<void(Pass&)> check;    // after one pass (and a second, where said)
};

void PrintTo(const Case& c, std::ostream* os) {
  *os << c.name;
}

// Closes the fds[i] descriptor of a Pass and marks it so ~Pass skips it.
void closeFd(Pass& p, int i) {
  p.loop.removeSocket(p.fds[i]);
  close(p.fds[i]);
  p.fds[i] = -1;
}

const Case kCases[] = {
    {"CallableRemovesItsOwnDescriptor",
     [](Pass& p) {
       p.registerAll();
       p.loop.addSocket(p.fds[0], EV_READ, [&p](int fd, unsigned) {
         p.log.push_back("a");
         p.loop.removeSocket(fd);
       });
     },
     [](Pass& p) {
       p.loop.runOnce(0);  // a stays readable: it must not be called again
       EXPECT_EQ(p.countOf("a"), 1);
       EXPECT_EQ(p.countOf("b:1"), 2);
       EXPECT_FALSE(p.loop.isRegistered(p.fds[0]));
       EXPECT_EQ(p.loop.registeredCount(), 2u);
     }},
    {"CallableReregistersItsDescriptorWithANewCallable",
     [](Pass& p) {
       const std::string held(64, 'h');  // lives in the running callable
       p.loop.addSocket(p.fds[0], EV_READ, [&p, held](int fd, unsigned) {
         p.loop.addSocket(fd, EV_READ | EV_WRITE, p.logger("new"));
         p.log.push_back("old " + held.substr(0, 1));  // still valid after the swap
       });
     },
     [](Pass& p) {
       EXPECT_EQ(p.log, (std::vector<std::string>{"old h"}));  // not the new one this pass
       p.loop.runOnce(0);
       EXPECT_EQ(p.log, (std::vector<std::string>{"old h", "new:5"}));
       EXPECT_EQ(p.loop.registeredCount(), 1u);
     }},
    {"CallableDestroysItsOwner",
     [](Pass& p) {
       struct Owner {
         Pass& p;
         int fd;
         std::string name = std::string(64, 'o');
         ~Owner() { p.loop.removeSocket(fd); }
       };
       auto* owner = new Owner{p, p.fds[0]};
       p.loop.addSocket(p.fds[0], EV_READ, [owner, &p](int, unsigned) {
         std::string name = owner->name;
         delete owner;
         p.log.push_back("owner gone " + name.substr(0, 1));
       });
     },
     [](Pass& p) {
       p.loop.runOnce(0);
       EXPECT_EQ(p.log, (std::vector<std::string>{"owner gone o"}));
       EXPECT_EQ(p.loop.registeredCount(), 0u);
     }},
    {"EventOfADescriptorRemovedEarlierInThePassIsNotDelivered",
     [](Pass& p) {
       // Both are ready; whichever runs first removes the other.
       p.loop.addSocket(p.fds[0], EV_READ, [&p](int, unsigned) {
         p.log.push_back("a");
         p.loop.removeSocket(p.fds[1]);
       });
       p.loop.addSocket(p.fds[1], EV_READ, [&p](int, unsigned) {
         p.log.push_back("b");
         p.loop.removeSocket(p.fds[0]);
       });
     },
     [](Pass& p) {
       EXPECT_EQ(p.log.size(), 1u);
       EXPECT_EQ(p.loop.registeredCount(), 1u);
     }},
    {"EventOfARemovedDescriptorNotDeliveredToANewRegistrationOfItsNumber",
     [](Pass& p) {
       // Whichever runs first closes the other's descriptor and registers a
       // never-readable descriptor under the same number: the event
       // collected for the old one must not reach the new callable.
       auto swap = [&p](int self, int other) {
         return [&p, self, other](int, unsigned) {
           p.log.push_back(std::string(1, 'a' + self));
           const int number = p.fds[other];
           p.loop.removeSocket(number);
           const int quiet = p.quietFd();
           ASSERT_EQ(dup3(quiet, number, O_CLOEXEC), number);  // same number, new file
           close(quiet);
           p.loop.addSocket(number, EV_READ, p.logger("reused"));
           p.loop.removeSocket(p.fds[self]);
         };
       };
       p.loop.addSocket(p.fds[0], EV_READ, swap(0, 1));
       p.loop.addSocket(p.fds[1], EV_READ, swap(1, 0));
     },
     [](Pass& p) {
       EXPECT_EQ(p.log.size(), 1u);
       EXPECT_EQ(p.countOf("reused:1"), 0);
       p.loop.runOnce(0);
       EXPECT_EQ(p.countOf("reused:1"), 0);  // and it is not readable
     }},
    {"CallableSeesOnlyBitsOfItsMask",
     [](Pass& p) {
       // Each eventfd is both readable and writable.
       p.loop.addSocket(p.fds[0], EV_READ, p.logger("r"));
       p.loop.addSocket(p.fds[1], EV_WRITE, p.logger("w"));
       p.loop.addSocket(p.fds[2], 0, p.logger("none"));
     },
     [](Pass& p) {
       EXPECT_EQ(p.countOf("r:1"), 1);
       EXPECT_EQ(p.countOf("w:4"), 1);
       EXPECT_EQ(p.log.size(), 2u);
       p.loop.changeSocket(p.fds[2], EV_READ | EV_WRITE);
       p.loop.changeSocket(p.fds[1], EV_READ);
       p.loop.runOnce(0);
       EXPECT_EQ(p.countOf("none:5"), 1);
       EXPECT_EQ(p.countOf("w:1"), 1);
     }},
    {"HangUpIsDeliveredAsTheMaskBits",
     [](Pass& p) {
       int pp[2];
       ASSERT_EQ(pipe2(pp, O_NONBLOCK | O_CLOEXEC), 0);
       close(pp[1]);  // read end now reports EPOLLHUP, no data
       p.extra.push_back(pp[0]);
       p.loop.addSocket(pp[0], EV_READ, p.logger("hup"));
     },
     [](Pass& p) { EXPECT_EQ(p.log, (std::vector<std::string>{"hup:1"})); }},
    {"ErrorIsDeliveredAsTheMaskBits",
     [](Pass& p) {
       int pp[2];
       ASSERT_EQ(pipe2(pp, O_NONBLOCK | O_CLOEXEC), 0);
       close(pp[0]);  // write end now reports EPOLLERR
       p.extra.push_back(pp[1]);
       p.loop.addSocket(pp[1], EV_READ, p.logger("err"));  // not even asking for write
     },
     [](Pass& p) { EXPECT_EQ(p.log, (std::vector<std::string>{"err:1"})); }},
    {"PeerResetOnASocketIsDeliveredAsTheMaskBits",
     [](Pass& p) {
       int sv[2];
       ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, sv), 0);
       close(sv[1]);
       p.extra.push_back(sv[0]);
       p.loop.addSocket(sv[0], EV_WRITE, p.logger("w"));
     },
     [](Pass& p) { EXPECT_EQ(p.log, (std::vector<std::string>{"w:4"})); }},
    {"RemovingMinusOneOrAnUnknownDescriptorDoesNothing",
     [](Pass& p) {
       p.registerAll();
       p.loop.removeSocket(-1);
       p.loop.removeSocket(p.quietFd());  // open but never registered
       p.loop.removeSocket(100000);       // beyond any registration
       p.loop.changeSocket(-1, EV_READ);
       p.loop.changeSocket(100000, EV_READ);
     },
     [](Pass& p) {
       EXPECT_EQ(p.loop.registeredCount(), 3u);
       EXPECT_EQ(p.log.size(), 3u);
     }},
    {"RemovedAndClosedDescriptorIsGoneAfterThePass",
     [](Pass& p) {
       p.registerAll();
       p.loop.addSocket(p.fds[2], EV_READ, [&p](int, unsigned) {
         p.log.push_back("c closes");
         closeFd(p, 2);
       });
     },
     [](Pass& p) {
       p.log.clear();
       p.loop.runOnce(0);
       EXPECT_EQ(p.log, (std::vector<std::string>{"a:1", "b:1"}));
     }},
};

class Reentrancy : public ::testing::TestWithParam<Case> {};

TEST_P(Reentrancy, OnePass) {
  Pass p;
  GetParam().arrange(p);
  if (HasFatalFailure()) return;
  p.loop.runOnce(0);
  GetParam().check(p);
}

INSTANTIATE_TEST_SUITE_P(ThinRunner, Reentrancy, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(ThinRunner, DeferredWorkRunsAfterThePassAndNestedDeferralWaits) {
  ThinRunner loop;
  testing_support::LoopEndsEmpty ends{loop};
  std::vector<std::string> log;
  mbus::DeferredCall nested([&] { log.push_back("nested"); });
  mbus::DeferredCall first([&] {
    log.push_back("first");
    nested.schedule(loop);
  });
  first.schedule(loop);
  EXPECT_TRUE(log.empty());
  EXPECT_EQ(loop.sleepTime(), 0);
  loop.runOnce(0);
  EXPECT_EQ(log.front(), "first");
  EXPECT_EQ(log.size(), 2u);  // later round of the same pass, not in the first batch
}

// A pass run from inside a pass would run handlers inside a handler that
// expects to run to completion. It is refused wherever it comes from: debug
// builds stop at an assertion; otherwise the call returns false at once and
// writes one line.
struct NestedPass {
  const char* name;
  // Arranges for nest() to run from inside the next pass.
  std::function<void(ThinRunner&, mbus::IoWatch&, int fd, mbus::Timer&, mbus::DeferredCall&,
                     std::function<void()> nest)>
      arrange;
};

const NestedPass kNestedPasses[] = {
    {"from a socket callable",
     [](ThinRunner& loop, mbus::IoWatch& w, int fd, mbus::Timer&, mbus::DeferredCall&,
        std::function<void()> nest) {
       EXPECT_FALSE(w.start(loop, fd, EV_READ, [nest](unsigned) { nest(); }));
     }},
    {"from a timer", [](ThinRunner& loop, mbus::IoWatch&, int, mbus::Timer& t, mbus::DeferredCall&,
                        std::function<void()> nest) { t = mbus::Timer(loop, 0, nest); }},
    {"from a deferred call",
     [](ThinRunner& loop, mbus::IoWatch&, int, mbus::Timer&, mbus::DeferredCall& c,
        std::function<void()> nest) {
       c.setFunction(nest);
       c.schedule(loop);
     }},
};

TEST(ThinRunner, APassInsideAPassIsRefused) {
  for (const NestedPass& c : kNestedPasses) {
    for (const bool viaRun : {false, true}) {
      SCOPED_TRACE(std::string(c.name) + (viaRun ? ", run()" : ", runOnce()"));
      ThinRunner loop;
      testing_support::LoopEndsEmpty ends{loop};
      const int fd = eventfd(1, EFD_NONBLOCK | EFD_CLOEXEC);
      mbus::IoWatch watch;
      mbus::Timer timer;
      mbus::DeferredCall call;
      int nested = 0;
      bool result = true;
      c.arrange(loop, watch, fd, timer, call, [&] {
        ++nested;
        if (viaRun)
          loop.run();
        else
          result = loop.runOnce(0);
      });
#ifdef NDEBUG
      testing_support::CoutCapture out;
      EXPECT_TRUE(loop.runOnce(0));
      EXPECT_EQ(nested, 1);
      if (!viaRun) {
        EXPECT_FALSE(result);
      }
      EXPECT_EQ(out.text(), "loop: a pass run from inside a pass was refused\n");
#else
      EXPECT_DEATH(loop.runOnce(0), "inside a pass");
#endif
      watch.stop();
      timer.cancel();
      call.cancel();
      close(fd);
    }
  }
}

TEST(ThinRunner, ShutdownEndsRun) {
  ThinRunner loop;
  testing_support::LoopEndsEmpty ends{loop};
  mbus::Timer stop(loop, 1, [&] { loop.shutdown(); });
  loop.run();
  EXPECT_TRUE(loop.stopping());
}

}  // namespace
