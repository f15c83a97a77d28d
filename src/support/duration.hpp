#pragma once
// Time limits as people type them: 1500, 1500ms, 1.5s, 2m, 1h (a bare number
// is milliseconds), from 1 ms to 24 h.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace support {

inline constexpr uint32_t kMaxDurationMs = 24u * 60 * 60 * 1000;

// Milliseconds (a fraction of one rounds up, so a limit is never 0); nullopt
// with a reason in error on anything else.
std::optional<uint32_t> parseDuration(std::string_view text, std::string& error);

}  // namespace support
