#pragma once
// The socket loop: one level-triggered epoll set plus the timer wheel. Every
// callable runs on the loop thread, one at a time, to completion.
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "mbus/timer.hpp"

namespace mbus {

inline constexpr unsigned EV_READ = 1;
inline constexpr unsigned EV_WRITE = 4;

class ThinRunner {
 public:
  using SocketCallable = std::function<void(int fd, unsigned events)>;

  ThinRunner();
  virtual ~ThinRunner();
  ThinRunner(const ThinRunner&) = delete;
  ThinRunner& operator=(const ThinRunner&) = delete;

  // Registers fd; a second add for a registered fd replaces its mask and
  // callable. The callable sees only bits of its mask; an error or hang-up is
  // reported as the mask's bits so the owner reads or writes and sees it.
  void addSocket(int fd, unsigned mask, SocketCallable cb);
  void changeSocket(int fd, unsigned mask);
  // Unregisters fd; unknown descriptors, -1 included, are ignored. An event
  // already collected for fd in this pass is not delivered. Safe from inside
  // fd's own callable, which stays alive until it returns.
  void removeSocket(int fd, std::nullptr_t = nullptr);
  bool isRegistered(int fd) const;

  // Runs passes until shutdown() is called.
  virtual void run();
  // Asks run() to return after the current pass.
  virtual void shutdown();
  // Milliseconds the next pass may sleep: 0 with work queued, -1 for ever.
  virtual int sleepTime();

  // One pass: waits at most maxWaitMs (or sleepTime() if shorter), delivers
  // socket events, runs due timers and deferred work.
  void runOnce(int maxWaitMs = -1);
  bool stopping() const { return stopping_; }

  // Runs fn after the current pass's events, on the loop thread.
  void defer(std::function<void()> fn);

  // Monotonic milliseconds, read once per pass.
  uint64_t nowMs() const { return nowMs_; }
  static uint64_t monotonicMs();
  detail::TimerWheel& timers() { return timers_; }
  size_t registeredCount() const { return registered_; }

 private:
  struct Registration {
    int fd;
    unsigned mask;
    uint32_t generation;
    SocketCallable cb;
  };
  void dispatch(int fd, uint32_t generation, uint32_t epollEvents);
  void runDeferred();

  int epfd_ = -1;
  std::vector<std::unique_ptr<Registration>> regs_;  // indexed by fd
  // Registrations removed during a pass, freed when the pass ends, so a
  // callable that removes itself keeps running on valid memory.
  std::vector<std::unique_ptr<Registration>> retired_;
  std::vector<std::function<void()>> deferred_;
  detail::TimerWheel timers_;
  uint32_t generation_ = 0;
  size_t registered_ = 0;
  uint64_t nowMs_ = 0;
  bool stopping_ = false;
  ThinRunner* previous_ = nullptr;
};

// The process's socket loop (the most recently built ThinRunner).
ThinRunner* getRunner();

}  // namespace mbus
