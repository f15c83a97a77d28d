#include "probe/receive_budget.hpp"

bool ReceiveBudget::take(size_t n) {
  if (n > limit_ || used_ > limit_ - n) return false;
  used_ += n;
  return true;
}

void ReceiveBudget::give(size_t n) {
  used_ -= n < used_ ? n : used_;
}

std::string ReceiveBudget::exhaustedText() const {
  return "receive budget of " + std::to_string(limit_) + " bytes used up by probes in flight";
}

ReceiveBudget& theReceiveBudget() {
  static ReceiveBudget budget;
  return budget;
}
