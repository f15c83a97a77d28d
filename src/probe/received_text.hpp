#pragma once
// What one probe has received in its current step, kept for matching. Its
// memory is charged to the process's ReceiveBudget as it grows and given
// back when the step is passed or the probe ends, so the sum over all probes
// stays bounded whatever peers send.
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "probe/receive_budget.hpp"

class ReceivedText {
 public:
  enum class Append { Kept, TooLarge, OverBudget };

  explicit ReceivedText(ReceiveBudget& budget = theReceiveBudget()) : budget_(budget) {}
  ~ReceivedText() { clear(); }
  ReceivedText(const ReceivedText&) = delete;
  ReceivedText& operator=(const ReceivedText&) = delete;

  // The probe's target (its address's bytes), whose share of the budget
  // the text is charged to. Set before anything is kept.
  void setTarget(std::string target) { target_ = std::move(target); }

  // Keeps n more bytes, or nothing when the text would pass kMaxReceived
  // (TooLarge) or its growth would pass the budget (OverBudget).
  Append append(const char* data, size_t n);
  // Forgets the text and gives its memory back.
  void clear();

  std::string_view view() const { return {bytes_.data(), bytes_.size()}; }
  bool empty() const { return bytes_.empty(); }
  // The failure text for a refused append.
  std::string refusal(Append outcome) const;
  // Bytes charged to the budget: the capacity held, not only the size.
  size_t charged() const { return bytes_.capacity(); }

 private:
  ReceiveBudget& budget_;
  std::string target_;
  bool refusedByTarget_ = false;  // the last OverBudget: the target's share, not the whole
  // A vector, not a string: reserve gives exactly the capacity asked for,
  // so what is charged is what is allocated.
  std::vector<char> bytes_;
};
