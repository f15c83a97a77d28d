/*
 * Routes each diagnostic line to the installed sink, or else to std::cout, with the prefix in
 * front. Lines of remote kinds pass a per-kind token bucket first: suppressed ones are counted,
 * and while a loop is bound a timer writes one summary line per kind. Binding or resetting empties
 * the buckets, so each kind starts again with a full burst.
 */
#include "mbus/diagnostics.hpp"

#include <iostream>
#include <map>
#include <memory>

#include "mbus/thin_runner.hpp"

namespace mbus {

namespace {

struct Sink {
  DiagSink write;
  std::string prefix;
};
Sink& sink() {
  static Sink s;
  return s;
}

// A token bucket per kind, on the loop's clock.
struct Bucket {
  double tokens = kDiagBurst;
  uint64_t refilledMs = 0;
  uint64_t suppressed = 0;  // since the last report
};

struct Limiter {
  std::map<std::string_view, Bucket> kinds;
  uint64_t suppressedTotal = 0;
  ThinRunner* loop = nullptr;
  Timer report;

  uint64_t now() const { return loop ? loop->nowMs() : MonotonicClock::readMs(); }

  bool allow(const char* kind) {
    Bucket& b = kinds[kind];
    const uint64_t t = now();
    // A new kind starts its refill clock now, with a full burst.
    if (b.refilledMs == 0) b.refilledMs = t;
    // Refill is proportional to elapsed time: 500 ms at kDiagPerSecond 10 adds 5 tokens, capped at
    // kDiagBurst 20.
    b.tokens += double(t - b.refilledMs) * kDiagPerSecond / 1000.0;
    if (b.tokens > kDiagBurst) b.tokens = kDiagBurst;
    b.refilledMs = t;
    if (b.tokens >= 1) {
      b.tokens -= 1;
      return true;
    }
    ++b.suppressed;
    ++suppressedTotal;
    // One report a second while lines are being suppressed.
    if (!report.armed() && loop) report = Timer(*loop, 100, [this] { flush(); });
    return false;
  }

  void flush() {
    for (auto& [kind, b] : kinds) {
      if (b.suppressed == 0) continue;
      // Written through diag(), so the report itself is never rate-limited.
      diag() << kind << ": " << b.suppressed << " similar lines suppressed";
      b.suppressed = 0;
    }
  }
};

Limiter& limiter() {
  static Limiter l;
  return l;
}

}  // namespace

void setDiagSink(DiagSink write) {
  sink().write = std::move(write);
}

void setDiagPrefix(std::string prefix) {
  sink().prefix = std::move(prefix);
}

void diagLine(std::string_view line) {
  Sink& s = sink();
  if (s.write) {
    // Without a prefix the line goes out uncopied.
    if (s.prefix.empty()) return s.write(line);
    std::string whole = s.prefix;
    whole += line;
    return s.write(whole);
  }
  std::cout << s.prefix << line << std::endl;
}

DiagLine remoteDiag(const char* kind) {
  return DiagLine(limiter().allow(kind));
}

void resetDiagLimits() {
  Limiter& l = limiter();
  l.kinds.clear();
  l.report = Timer();
}

void setDiagLoop(ThinRunner* loop) {
  resetDiagLimits();
  limiter().loop = loop;
}

void forgetDiagLoop(const ThinRunner& loop) {
  if (limiter().loop == &loop) setDiagLoop(nullptr);
}

uint64_t suppressedDiagLines() {
  return limiter().suppressedTotal;
}

}  // namespace mbus
