#pragma once
// The bytes all probes together may keep for matching. Each probe's kept
// text is bounded on its own (kMaxReceived), but hundreds of probes each
// holding nearly that much would still take the process past any memory
// limit; this one account bounds their sum.
#include <cstddef>
#include <string>
#include <unordered_map>

inline constexpr size_t kDefaultReceiveBudget = size_t{64} << 20;
// The part of the budget the probes of one target may hold together: 1/N.
// A target that floods its probes cannot starve the probes of others.
inline constexpr size_t kTargetShareDivisor = 4;

class ReceiveBudget {
 public:
  explicit ReceiveBudget(size_t limit = kDefaultReceiveBudget) : limit_(limit) {}

  // A lower limit than what is in use takes effect as bytes are given back.
  void setLimit(size_t limit) { limit_ = limit; }
  size_t limit() const { return limit_; }
  size_t used() const { return used_; }

  // Takes n bytes for the probes of target (an address's bytes; empty:
  // none in particular); false, taking nothing, when that would pass the
  // limit or the target's share of it.
  bool take(size_t n, const std::string& target = {});
  void give(size_t n, const std::string& target = {});
  size_t usedBy(const std::string& target) const;
  // Whether n more bytes fit the whole budget, whatever their target.
  bool fits(size_t n) const { return n <= limit_ && used_ <= limit_ - n; }

  // Failure text of a probe that found the budget spent.
  std::string exhaustedText() const;
  // The same when what was spent is its target's share.
  std::string targetExhaustedText() const;

 private:
  size_t targetShare() const { return limit_ / kTargetShareDivisor; }

  size_t limit_;
  size_t used_ = 0;
  // Bytes held per target; a target holding none has no entry.
  std::unordered_map<std::string, size_t> byTarget_;
};

// The one budget of the process; the runtime sets its limit when it joins the bus.
ReceiveBudget& theReceiveBudget();
