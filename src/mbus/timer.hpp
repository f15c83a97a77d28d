#pragma once
// One-shot timers in units of 10 ms, kept in a hierarchical timing wheel so
// that arming, cancelling and expiring cost O(1) however many are armed.
// Each loop has its own wheel; a timer stays on the loop it was armed on.
#include <cstdint>
#include <functional>

namespace mbus {

inline constexpr uint32_t kTimerUnitMs = 10;

// Timer units for a limit of ms milliseconds, rounded up (and capped at the
// largest duration): a limit never ends before its time, 1-9 ms included.
constexpr uint32_t timerUnitsFor(uint64_t ms) {
  const uint64_t units = (ms + kTimerUnitMs - 1) / kTimerUnitMs;
  return units > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(units);
}

class ThinRunner;

namespace detail {
class TimerWheel;
// Intrusive link of a timer into one list of the wheel (a slot or the due
// list). Timer derives from it, so the wheel turns a link back into its Timer
// with a static_cast.
struct TimerLink {
  TimerLink* prev = nullptr;
  TimerLink* next = nullptr;
  bool linked() const { return next != nullptr; }
};
}  // namespace detail

// A running timer on one loop. Default-built it is empty. Destroying it, or
// assigning another Timer over it, cancels it; both are safe from inside its
// own callable. Duration 0 fires on a later loop pass, never inside the
// caller. The callable may destroy the object that holds the Timer. A timer
// still armed when its loop goes is disarmed and never fires.
class Timer : private detail::TimerLink {
 public:
  Timer() = default;
  // Fires fn once, duration timer units of loop time from now.
  Timer(ThinRunner& loop, uint32_t duration, std::function<void()> fn);
  Timer(Timer&& o) noexcept;
  Timer& operator=(Timer&& o) noexcept;
  Timer(const Timer&) = delete;
  Timer& operator=(const Timer&) = delete;
  ~Timer();

  // True while armed and not yet fired or cancelled.
  bool armed() const { return linked(); }
  void cancel();

 private:
  friend class detail::TimerWheel;
  void takeOver(Timer& o) noexcept;

  detail::TimerWheel* wheel_ = nullptr;  // the wheel it was last armed on
  uint64_t expires_ = 0;                 // in wheel ticks
  int slot_ = -1;                        // wheel slot index, or -1 in the due list
  std::function<void()> fn_;
};

namespace detail {

class TimerWheel {
 public:
  TimerWheel();
  ~TimerWheel();

  // Arms t (not armed) to run fn once, duration units after nowMs.
  void arm(Timer& t, uint32_t duration, uint64_t nowMs, std::function<void()> fn);
  void unlink(Timer& t);
  // Runs every timer due at nowMs, each once. Timers armed or due while
  // these run wait for the next call.
  void runDue(uint64_t nowMs);
  // Milliseconds until the next timer may be due; -1 when none is armed.
  int waitMs(uint64_t nowMs) const;
  size_t size() const { return count_; }

 private:
  static constexpr int kRootBits = 8, kLevelBits = 6, kLevels = 4;
  static constexpr int kRootSize = 1 << kRootBits, kLevelSize = 1 << kLevelBits;
  static constexpr int kSlots = kRootSize + kLevels * kLevelSize;

  static Timer& owner(TimerLink* l);
  void place(Timer& t);
  void pushBack(TimerLink& head, Timer& t, int slot);
  void cascade(int level, int index);
  void collect(uint64_t tick);

  TimerLink slots_[kSlots];
  TimerLink due_;              // expired, waiting for the next runDue
  uint64_t rootBits_[4] = {};  // occupancy of the root slots, for waitMs
  uint64_t next_ = 0;          // next tick to collect
  bool started_ = false;
  size_t count_ = 0;
};

}  // namespace detail
}  // namespace mbus
