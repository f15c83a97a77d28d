/*
 * Keeps one running total against the limit and, for a named target, a per-target total against a
 * quarter of it. take checks both before changing either; give lowers both and drops a target's
 * entry once it reaches zero.
 */
#include "probe/receive_budget.hpp"

bool ReceiveBudget::take(size_t n, const std::string& target) {
  if (!fits(n)) return false;
  if (!target.empty()) {
    const size_t held = usedBy(target);
    // Written as held > share - n so that the sum can't overflow; with the default 64 MiB the
    // share is 16 MiB, so a target holding 15 MiB is refused 2 MiB more.
    if (n > targetShare() || held > targetShare() - n) return false;
    byTarget_[target] = held + n;
  }
  used_ += n;
  return true;
}

void ReceiveBudget::give(size_t n, const std::string& target) {
  // Clamped: giving back more than is in use leaves zero instead of wrapping around.
  used_ -= n < used_ ? n : used_;
  if (target.empty()) return;
  auto it = byTarget_.find(target);
  if (it == byTarget_.end()) return;
  if (it->second <= n)
    byTarget_.erase(it);
  else
    it->second -= n;
}

size_t ReceiveBudget::usedBy(const std::string& target) const {
  auto it = byTarget_.find(target);
  return it == byTarget_.end() ? 0 : it->second;
}

std::string ReceiveBudget::exhaustedText() const {
  return "receive budget of " + std::to_string(limit_) + " bytes used up by probes in flight";
}

std::string ReceiveBudget::targetExhaustedText() const {
  return "receive budget: this target's share of " + std::to_string(targetShare()) +
         " bytes used up by its probes in flight";
}

ReceiveBudget& theReceiveBudget() {
  static ReceiveBudget budget;
  return budget;
}
