/*
 * Converts between hex text and raw bytes for tests: parsing skips whitespace and pairs digits
 * into bytes, and printing writes two lowercase digits per byte with single spaces between them.
 */
#include "support/hex.hpp"

#include <cctype>
#include <stdexcept>

namespace testing_support {

// Each digit's value is held in high until its partner arrives, so "a 1" and "a1" both give the
// byte 0xa1; any other character throws.
std::string fromHex(std::string_view hex) {
  std::string out;
  int high = -1;
  for (char c : hex) {
    if (isspace(static_cast<unsigned char>(c))) continue;
    if (!isxdigit(static_cast<unsigned char>(c))) throw std::invalid_argument("not hex");
    // tolower lets 'A' to 'F' count the same as 'a' to 'f'.
    const int v = isdigit(static_cast<unsigned char>(c)) ? c - '0' : (tolower(c) - 'a' + 10);
    if (high < 0) {
      high = v;
    } else {
      out.push_back(static_cast<char>(high << 4 | v));
      high = -1;
    }
  }
  if (high >= 0) throw std::invalid_argument("odd number of hex digits");
  return out;
}

std::string toHex(std::string_view bytes) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    // A space goes before every byte but the first, so empty input gives "".
    if (!out.empty()) out += ' ';
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

}  // namespace testing_support
