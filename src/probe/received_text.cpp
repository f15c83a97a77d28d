/*
 * Accumulates one probe step's bytes and charges the budget for buffer capacity, not size. append
 * takes only the growth; clear gives back the whole capacity and frees it.
 */
#include "probe/received_text.hpp"

#include <algorithm>

#include "probe/expect_pattern.hpp"

ReceivedText::Append ReceivedText::append(const char* data, size_t n) {
  const size_t need = bytes_.size() + n;
  if (need > kMaxReceived) return Append::TooLarge;
  if (need > bytes_.capacity()) {
    // Doubling keeps the copies linear; the cap keeps a probe's share
    // within kMaxReceived.
    const size_t grown = std::min(kMaxReceived, std::max(need, 2 * bytes_.capacity()));
    if (!budget_.take(grown - bytes_.capacity(), target_)) {
      // Records whether the whole budget still had room, so that refusal blames the target's share
      // and not the total.
      refusedByTarget_ = budget_.fits(grown - bytes_.capacity());
      return Append::OverBudget;
    }
    bytes_.reserve(grown);
  }
  bytes_.insert(bytes_.end(), data, data + n);
  return Append::Kept;
}

void ReceivedText::clear() {
  budget_.give(bytes_.capacity(), target_);
  std::vector<char>().swap(bytes_);
}

std::string ReceivedText::refusal(Append outcome) const {
  return outcome == Append::TooLarge ? receivedTooLargeText()
         : refusedByTarget_          ? budget_.targetExhaustedText()
                                     : budget_.exhaustedText();
}
