// Timer costs with 100,000 timers armed against the same with 1,000 armed:
// per arm+cancel (through the public Timer, on a live loop) and per expiry
// (the wheel on a made-up clock, every expired timer arming itself again
// so the armed count holds). Prints nanoseconds per operation and the two
// ratios (target <= 2).
//
// Usage: timer_bench [--ops N]
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "mbus/thin_runner.hpp"
#include "mbus/timer.hpp"

namespace {

using Clock = std::chrono::steady_clock;
constexpr uint32_t kMaxDuration = 60000;  // up to 10 minutes: every wheel level in use

double nsSince(Clock::time_point t0, uint64_t ops) {
  return std::chrono::duration<double, std::nano>(Clock::now() - t0).count() /
         static_cast<double>(ops);
}

// Arms a fresh timer over a held one (which cancels the old) and cancels
// it, `ops` times, with `armed` other timers in the wheel.
double armCancelNs(size_t armed, uint64_t ops) {
  mbus::ThinRunner loop;
  std::mt19937 rng(1);
  std::vector<mbus::Timer> background;
  background.reserve(armed);
  uint64_t fired = 0;
  for (size_t i = 0; i < armed; ++i)
    background.emplace_back(loop, 1 + rng() % kMaxDuration, [&] { ++fired; });
  std::vector<uint32_t> durations(4096);
  for (auto& d : durations) d = 1 + rng() % kMaxDuration;
  mbus::Timer t;
  const auto t0 = Clock::now();
  for (uint64_t i = 0; i < ops; ++i) {
    t = mbus::Timer(loop, durations[i & 4095], [&] { ++fired; });
    t.cancel();
  }
  const double ns = nsSince(t0, ops);
  if (fired != 0 || loop.timers().size() != armed) {
    fprintf(stderr, "timer_bench: unexpected wheel state\n");
    exit(1);
  }
  return ns;
}

// Runs a bare wheel on a made-up clock until `ops` timers have expired;
// each one arms itself again, so `armed` stay in the wheel throughout.
struct ExpiryRun {
  mbus::detail::TimerWheel wheel;
  std::vector<mbus::Timer> timers;  // one slot per armed timer, re-armed in place
  std::vector<uint32_t> durations;
  uint64_t now = 1'000'000;
  uint64_t expired = 0;

  void arm(size_t i) {
    const uint32_t d = durations[(expired + i) & 4095];
    // No loop here: the timer is armed on the bare wheel by hand, over its
    // slot (which it has just left by firing, or never entered).
    wheel.arm(timers[i], d, now, [this, i] {
      ++expired;
      arm(i);
    });
  }
};

double expiryNs(size_t armed, uint64_t ops) {
  ExpiryRun run;
  std::mt19937 rng(2);
  run.durations.resize(4096);
  for (auto& d : run.durations) d = 1 + rng() % kMaxDuration;
  run.timers.resize(armed);
  for (size_t i = 0; i < armed; ++i) run.arm(i);
  // Past the first cascades of the lower levels before measuring.
  for (int tick = 0; tick < 20000; ++tick) run.wheel.runDue(run.now += mbus::kTimerUnitMs);
  const uint64_t start = run.expired;
  const auto t0 = Clock::now();
  while (run.expired - start < ops) run.wheel.runDue(run.now += mbus::kTimerUnitMs);
  const double ns = nsSince(t0, run.expired - start);
  if (run.wheel.size() != armed) {
    fprintf(stderr, "timer_bench: armed count drifted\n");
    exit(1);
  }
  return ns;
}

}  // namespace

int main(int argc, char** argv) {
  uint64_t ops = 2'000'000;
  if (argc == 3 && std::string(argv[1]) == "--ops") {
    ops = std::strtoull(argv[2], nullptr, 10);
  } else if (argc != 1) {
    fprintf(stderr, "usage: timer_bench [--ops N]\n");
    return 2;
  }
  double arm[2], expire[2];
  const size_t counts[2] = {1000, 100000};
  for (int round = 0; round < 3; ++round) {
    for (int i = 0; i < 2; ++i) {
      const double a = armCancelNs(counts[i], ops), e = expiryNs(counts[i], ops);
      // Best of three rounds: the least disturbed by other work on the host.
      arm[i] = round == 0 ? a : std::min(arm[i], a);
      expire[i] = round == 0 ? e : std::min(expire[i], e);
    }
  }
  for (int i = 0; i < 2; ++i)
    printf("%6zu armed: arm+cancel %.1f ns, expiry (and re-arm) %.1f ns\n", counts[i], arm[i],
           expire[i]);
  printf("ratio 100000/1000 arm+cancel: %.2f (target <= 2)\n", arm[1] / arm[0]);
  printf("ratio 100000/1000 expiry: %.2f (target <= 2)\n", expire[1] / expire[0]);
  return 0;
}
