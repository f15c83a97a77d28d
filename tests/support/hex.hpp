#pragma once
// Hex text <-> bytes for tests that show wire bytes.
#include <string>
#include <string_view>

namespace testing_support {

// "a1 01 02" or "a10102" -> bytes; spaces and line breaks are ignored.
std::string fromHex(std::string_view hex);
// Bytes -> "a1 01 02".
std::string toHex(std::string_view bytes);

}  // namespace testing_support
