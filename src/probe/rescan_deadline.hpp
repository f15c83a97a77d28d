#pragma once
// A one-shot deadline finer than the runtime's 10 ms timers: a timerfd on
// the loop, made when first armed and kept by its owner until it goes. The
// step engine uses one to bound how late a deferred rescan of a large
// received text finds its match.
#include <cstdint>
#include <functional>

#include "mbus/io_watch.hpp"

namespace mbus {
class ThinRunner;
}

class RescanDeadline {
 public:
  // Due on loop (its owner's).
  explicit RescanDeadline(mbus::ThinRunner& loop) : loop_(loop) {}
  ~RescanDeadline();
  RescanDeadline(const RescanDeadline&) = delete;
  RescanDeadline& operator=(const RescanDeadline&) = delete;

  // Calls onDue once, from the loop, delayUs from now; arming again
  // replaces both. False when no timer could be had (out of descriptors):
  // the caller then does the work at once. onDue may destroy the owner.
  bool arm(uint32_t delayUs, std::function<void()> onDue);
  // onDue is not called until the next arm.
  void cancel();
  bool armed() const { return armed_; }

 private:
  void onReadable();

  mbus::ThinRunner& loop_;
  int fd_ = -1;
  bool armed_ = false;
  std::function<void()> onDue_;
  mbus::IoWatch watch_;
};
