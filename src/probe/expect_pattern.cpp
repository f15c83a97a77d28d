/*
 * Wraps the pattern engine: the constructor compiles the whole byte range into program_ and
 * records whether that worked, and matches runs the program over a text range.
 */
#include "probe/expect_pattern.hpp"

std::string receivedTooLargeText() {
  return "received data exceeds " + std::to_string(kMaxReceived) + " bytes";
}

ExpectPattern::ExpectPattern(std::string_view text)
    : compiled_(support::reMake(program_, text.data(), text.data() + text.size(), 0, 0) == 0) {}

bool ExpectPattern::matches(std::string_view text) const {
  return support::reMatchChar(program_, text.data(), text.data() + text.size()) != 0;
}

std::string ExpectPattern::badPatternText() const {
  return "bad pattern: " + support::reError(program_);
}

support::Ref<ExpectPattern> patternFromField(std::string_view field) {
  if (field.empty()) return {};
  return support::makeRef<ExpectPattern>(field);
}
