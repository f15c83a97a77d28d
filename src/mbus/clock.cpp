/*
 * Reads CLOCK_MONOTONIC; the static readers serve callers without a clock object, and the
 * overrides return the same values.
 */
#include "mbus/clock.hpp"

#include <time.h>

namespace mbus {

uint64_t MonotonicClock::readMs() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  // Nanoseconds truncate: 2.9999 s reads as 2999 ms.
  return uint64_t(ts.tv_sec) * 1000 + uint64_t(ts.tv_nsec) / 1000000;
}

uint64_t MonotonicClock::readUs() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return uint64_t(ts.tv_sec) * 1000000 + uint64_t(ts.tv_nsec) / 1000;
}

uint64_t MonotonicClock::nowMs() {
  return readMs();
}

uint64_t MonotonicClock::nowUs() {
  return readUs();
}

}  // namespace mbus
