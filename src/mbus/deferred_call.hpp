#pragma once
// A call made once at the end of the current loop pass, after the pass's
// events and timers: "flush everything this pass queued" in one go, or "tell
// the owner later, never inside the call that started the work". Owned by
// the object it calls into: destroying the object cancels the call, so it can
// never reach an object that is gone; that holds from inside the call too.
#include <functional>

namespace mbus {

class ThinRunner;

class DeferredCall {
 public:
  DeferredCall() = default;
  explicit DeferredCall(std::function<void()> fn) : fn_(std::move(fn)) {}
  ~DeferredCall();
  DeferredCall(const DeferredCall&) = delete;
  DeferredCall& operator=(const DeferredCall&) = delete;

  void setFunction(std::function<void()> fn) { fn_ = std::move(fn); }
  // Asks for one call on loop (the owner's) at the end of this pass, or in
  // the next round when the calls of this one are already running; asking
  // twice still calls once. Safe from inside the call itself.
  void schedule(ThinRunner& loop);
  void cancel();
  bool scheduled() const { return loop_ != nullptr; }

 private:
  friend class ThinRunner;
  ThinRunner* loop_ = nullptr;       // set while scheduled
  ThinRunner* runningOn_ = nullptr;  // set while its function runs
  size_t slot_ = 0;                  // index in the loop's list
  bool batched_ = false;             // in the batch being run, not yet called
  std::function<void()> fn_;
};

}  // namespace mbus
