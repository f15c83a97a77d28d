#pragma once
// The socket loop: one level-triggered epoll set, the timer wheel, calls
// deferred to the end of a pass, objects destroyed after it, and posts from
// other threads. Every callable runs on the loop thread, one at a time, to
// completion. Each loop is whole in itself: objects keep the loop they were
// made on, and several loops may live in one thread, built and destroyed in
// any order, without ever touching one another.
//
// Lifetime idioms on the loop (the others: a shared ReplyRoute, see
// message.hpp; the request that deletes itself, see PendingRequest; the
// HTTP exchange's server pointer; NATS's target ids):
// - loop handles held by their owner: a watched descriptor is an IoWatch, a
//   timer a Timer, "once this pass is over" work a DeferredCall (or the
//   CallQueue made of one); destroying the owner cancels them, from inside
//   their own callable too, and handles that outlive their loop find
//   themselves let go;
// - deleteLater: an object that may be released while one of its own
//   handlers still runs closes at once (descriptor out of the loop, timers
//   cancelled) and is destroyed when the pass ends;
// - another thread reaches the loop only through post().
// A callback never runs inside the call that started the work: what is
// known at once is told from a DeferredCall.
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "mbus/clock.hpp"
#include "mbus/deferred_call.hpp"
#include "mbus/io_watch.hpp"
#include "mbus/post_box.hpp"
#include "mbus/timer.hpp"

namespace mbus {

class ThinRunner {
 public:
  using SocketCallable = std::function<void(int fd, unsigned events)>;

  ThinRunner();
  virtual ~ThinRunner();
  ThinRunner(const ThinRunner&) = delete;
  ThinRunner& operator=(const ThinRunner&) = delete;

  // A thin layer over IoWatch records the loop owns itself, one per fd.
  // A second add for a registered fd replaces its mask and callable.
  void addSocket(int fd, unsigned mask, SocketCallable cb);
  void changeSocket(int fd, unsigned mask);
  // Unknown descriptors, -1 included, are ignored. Safe from inside fd's own
  // callable, which stays alive until it returns.
  void removeSocket(int fd, std::nullptr_t = nullptr);
  bool isRegistered(int fd) const;
  // Descriptors attached to a watch, in the epoll set or not, but for the
  // loop's own wake-up descriptor.
  size_t registeredCount() const { return registered_ - (postWatch_.active() ? 1 : 0); }

  // Runs passes until shutdown() is called. Refused inside a pass, as
  // runOnce is.
  virtual void run();
  // Asks run() to return after the current pass.
  virtual void shutdown();
  // Milliseconds the next pass may sleep: 0 with work queued, -1 for ever.
  virtual int sleepTime();

  // One pass: waits at most maxWaitMs (or sleepTime() if shorter), delivers
  // socket events, runs due timers, then deferred calls, then destroys what
  // was handed to deleteLater. A pass inside a pass (from one of its
  // callables) is refused: it would run handlers inside handlers that
  // expect to run to completion. Debug builds assert; otherwise it writes
  // a diagnostic line and returns false at once.
  bool runOnce(int maxWaitMs = -1);
  bool stopping() const { return stopping_; }
  bool inPass() const { return inPass_; }
  // True while DeferredCalls wait for the end of a pass.
  bool hasDeferredCalls() const { return queued_ != 0; }
  // Objects handed to deleteLater and not yet destroyed.
  size_t pendingDeletes() const { return doomed_.size(); }
  size_t armedTimers() const { return timers_.size(); }
  // Inside a DeferredCall's function: false once that DeferredCall was
  // destroyed (with its owner) by what the function called, so a function
  // that hands out several results knows to stop.
  bool runningCallAlive() const { return runningCall_ != nullptr; }

  // Destroys p after the current pass (FIFO); objects handed over while the
  // list is being emptied wait for the next round.
  template <typename T>
  void deleteLater(T* p) {
    if (p) doomed_.push_back({p, [](void* q) { delete static_cast<T*>(q); }});
  }

  // Thread-safe: runs fn on the loop thread soon. The handle may be kept by
  // other threads; it drops posts once the loop is gone.
  bool post(std::function<void()> fn) { return posts_->post(std::move(fn)); }
  const std::shared_ptr<PostBox>& postBox() const { return posts_; }

  // The loop's time, read once per pass (and when a timer is armed between
  // passes).
  uint64_t nowMs() const { return nowMs_; }
  // The same loop time in microseconds: durations shorter than a millisecond.
  uint64_t nowUs() const { return nowUs_; }
  // Puts clock in place of the monotonic clock; it must outlive the loop or
  // be replaced. Null restores the default.
  void setClock(Clock* clock);
  Clock& clock() { return *clock_; }
  // Reads the clock again, outside a pass only.
  void updateTime();
  static uint64_t monotonicMs() { return MonotonicClock::readMs(); }

  detail::TimerWheel& timers() { return timers_; }

 private:
  void readClock();
  friend class IoWatch;
  friend class DeferredCall;

  struct Doomed {
    void* p;
    void (*destroy)(void*);
  };

  void dispatch(int fd, uint32_t generation, uint32_t epollEvents);
  void runDeferred();
  void runPosted();
  void destroyDoomed();
  // IoWatch bookkeeping.
  std::optional<std::string> attach(IoWatch& w, int fd, unsigned interest);
  std::optional<std::string> applyInterest(IoWatch& w, unsigned interest);
  // takeOut false: the descriptor leaves the epoll set by itself (closed).
  void detach(IoWatch& w, bool takeOut = true);
  void forgetRunning(IoWatch& w);

  int epfd_ = -1;
  std::vector<IoWatch*> watches_;                // indexed by fd
  std::vector<std::unique_ptr<IoWatch>> owned_;  // the thin layer's records, by fd
  IoWatch* running_ = nullptr;                   // whose callable runs now
  DeferredCall* runningCall_ = nullptr;
  // Scheduled calls, oldest first; a cancelled one leaves a null behind.
  std::vector<DeferredCall*> calls_;
  size_t queued_ = 0;                 // the calls in calls_ not cancelled
  std::vector<DeferredCall*> batch_;  // the calls being run now
  std::vector<Doomed> doomed_;
  std::shared_ptr<PostBox> posts_;
  IoWatch postWatch_;
  detail::TimerWheel timers_;
  MonotonicClock monotonic_;
  Clock* clock_ = &monotonic_;
  uint32_t generation_ = 0;
  size_t registered_ = 0;
  uint64_t nowMs_ = 0;
  uint64_t nowUs_ = 0;
  bool inPass_ = false;
  bool stopping_ = false;
};

}  // namespace mbus
