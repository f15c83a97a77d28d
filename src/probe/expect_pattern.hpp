#pragma once
// One compiled expect pattern of a probe (FLD_EXPECT1..3). Built once when the
// probe starts, tested against everything received in its step so far.
#include <cstddef>
#include <string>
#include <string_view>

#include "support/pattern_engine.hpp"
#include "support/ref_counted.hpp"

// Most bytes a probe keeps for matching in one step. A peer that sends more
// without satisfying the pattern ends the probe: unbounded, it could grow the
// buffer at will and make every chunk cost a rescan of all of it.
inline constexpr size_t kMaxReceived = 1 << 20;
// Failure text of a probe whose peer sent more than kMaxReceived in one step.
std::string receivedTooLargeText();

class ExpectPattern : public support::RefCounted {
 public:
  // The pattern is the whole byte range of text, zero bytes included.
  explicit ExpectPattern(std::string_view text);

  // True when the pattern is found anywhere in text (which may be empty).
  bool matches(std::string_view text) const;

  // False when the pattern did not compile; a probe then fails at the step
  // that uses it rather than wait for a match that can never come.
  bool compiled() const { return compiled_; }
  // "bad pattern: <why>", the failure text for a pattern that did not compile.
  std::string badPatternText() const;

 private:
  support::ReProgram program_;
  bool compiled_;
};

// The pattern of a field: empty for an empty field (no pattern at that step).
support::Ref<ExpectPattern> patternFromField(std::string_view field);
