#pragma once
// The bytes all probes together may keep for matching. Each probe's kept
// text is bounded on its own (kMaxReceived), but hundreds of probes each
// holding nearly that much would still take the process past any memory
// limit; this one account bounds their sum.
#include <cstddef>
#include <string>

inline constexpr size_t kDefaultReceiveBudget = size_t{64} << 20;

class ReceiveBudget {
 public:
  explicit ReceiveBudget(size_t limit = kDefaultReceiveBudget) : limit_(limit) {}

  // A lower limit than what is in use takes effect as bytes are given back.
  void setLimit(size_t limit) { limit_ = limit; }
  size_t limit() const { return limit_; }
  size_t used() const { return used_; }

  // Takes n bytes; false, taking nothing, when that would pass the limit.
  bool take(size_t n);
  void give(size_t n);

  // Failure text of a probe that found the budget spent.
  std::string exhaustedText() const;

 private:
  size_t limit_;
  size_t used_ = 0;
};

// The one budget of the process; the runtime sets its limit when it joins the bus.
ReceiveBudget& theReceiveBudget();
