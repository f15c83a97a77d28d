#include "support/duration.hpp"

namespace support {

namespace {
constexpr uint64_t kNsPerMs = 1000000;
constexpr uint64_t kMaxNs = uint64_t(kMaxDurationMs) * kNsPerMs;
// Digits past these cannot change a whole millisecond of anything up to 24 h.
constexpr size_t kMaxFractionDigits = 12;

bool isDigit(char c) {
  return c >= '0' && c <= '9';
}
}  // namespace

std::optional<uint32_t> parseDuration(std::string_view text, std::string& error) {
  // Appended, not "'" + text: GCC 12 at -O3 misreads that form as -Wrestrict.
  std::string quoted = "'";
  quoted += text;
  quoted += '\'';
  auto bad = [&] {
    error = quoted + " is not a duration (e.g. 1500, 1500ms, 1.5s, 2m; a bare number is ms)";
    return std::nullopt;
  };
  size_t i = 0;
  // Whole part, held saturated: anything past the maximum stays too large.
  uint64_t whole = 0;
  const size_t wholeStart = i;
  while (i < text.size() && isDigit(text[i])) {
    whole = whole > kMaxNs ? whole : whole * 10 + uint64_t(text[i] - '0');
    ++i;
  }
  const size_t wholeDigits = i - wholeStart;
  uint64_t fraction = 0, scale = 1;
  size_t fractionDigits = 0;
  if (i < text.size() && text[i] == '.') {
    ++i;
    while (i < text.size() && isDigit(text[i])) {
      if (fractionDigits < kMaxFractionDigits) {
        fraction = fraction * 10 + uint64_t(text[i] - '0');
        scale *= 10;
      }
      ++fractionDigits;
      ++i;
    }
    if (fractionDigits == 0) return bad();
  }
  if (wholeDigits == 0 && fractionDigits == 0) return bad();
  const std::string_view unit = text.substr(i);
  uint64_t nsPerUnit;
  if (unit.empty() || unit == "ms")
    nsPerUnit = kNsPerMs;
  else if (unit == "s")
    nsPerUnit = 1000 * kNsPerMs;
  else if (unit == "m")
    nsPerUnit = 60 * 1000 * kNsPerMs;
  else if (unit == "h")
    nsPerUnit = 60 * 60 * 1000 * kNsPerMs;
  else
    return bad();
  if (whole > kMaxNs / nsPerUnit) {
    error = quoted + " is more than 24h";
    return std::nullopt;
  }
  // fraction < scale <= 10^12 and nsPerUnit <= 3.6 * 10^12: 128 bits hold
  // the product.
  const unsigned __int128 fractionNs = (unsigned __int128)fraction * nsPerUnit / scale;
  const unsigned __int128 ns = (unsigned __int128)whole * nsPerUnit + fractionNs;
  if (ns > kMaxNs) {
    error = quoted + " is more than 24h";
    return std::nullopt;
  }
  const uint64_t ms = (uint64_t(ns) + kNsPerMs - 1) / kNsPerMs;
  if (ms == 0) {
    error = quoted + " is not a time limit (at least 1ms)";
    return std::nullopt;
  }
  return static_cast<uint32_t>(ms);
}

}  // namespace support
