#pragma once
// Where the loop gets its time. The loop reads its clock once per pass; tests
// put a paused clock in its place so that long timeouts run in no real time.
#include <cstdint>

namespace mbus {

class Clock {
 public:
  virtual ~Clock() = default;
  // Monotonic milliseconds.
  virtual uint64_t nowMs() = 0;
  // The same time in microseconds, for durations shorter than a millisecond.
  virtual uint64_t nowUs() { return nowMs() * 1000; }
  // A paused clock moves only when advanced: the loop then never sleeps on a
  // timer but jumps to it when nothing else is to be done.
  virtual bool paused() const { return false; }
  virtual void advance(uint64_t) {}
};

// CLOCK_MONOTONIC, the loop's default.
class MonotonicClock : public Clock {
 public:
  uint64_t nowMs() override;
  uint64_t nowUs() override;
  static uint64_t readMs();
  static uint64_t readUs();
};

// Time that moves only when told to, or when the loop would otherwise sleep
// until a timer.
class ManualClock : public Clock {
 public:
  explicit ManualClock(uint64_t startMs = 1000000) : now_(startMs) {}
  uint64_t nowMs() override { return now_; }
  bool paused() const override { return true; }
  void advance(uint64_t ms) override { now_ += ms; }

 private:
  uint64_t now_;
};

}  // namespace mbus
