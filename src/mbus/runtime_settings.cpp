/*
 * Reads the runtime's settings from the environment: the instance name from SONDE_NAME, else the
 * host name, else a fixed fallback, and an optional receive budget given as a byte count.
 * parseByteCount takes leading digits, an optional K, M or G with an optional "iB", and checks the
 * result against a 1 TiB cap after the unit is applied.
 */
#include "mbus/runtime_settings.hpp"

#include <unistd.h>

#include <climits>
#include <cstdlib>

namespace mbus {

namespace {

// 1 TiB, the largest count accepted after the unit shift.
constexpr uint64_t kMaxByteCount = uint64_t{1} << 40;

// Built by appending: "'" + std::string(...) makes GCC 12 at -O3 warn
// (-Wrestrict) about an overlap that cannot happen.
std::string quoted(std::string_view text) {
  std::string q;
  q.reserve(text.size() + 2);
  q += '\'';
  q.append(text);
  q += '\'';
  return q;
}

}  // namespace

std::optional<uint64_t> parseByteCount(std::string_view text, std::string& error) {
  size_t at = 0;
  uint64_t value = 0;
  for (; at < text.size() && text[at] >= '0' && text[at] <= '9'; ++at) {
    value = value * 10 + static_cast<uint64_t>(text[at] - '0');
    // Accumulation stops just past the cap, so the 64-bit value cannot overflow.
    if (value > kMaxByteCount) break;
  }
  if (at == 0) {
    error = quoted(text) + " is not a byte count (e.g. 67108864, 64M)";
    return std::nullopt;
  }
  const std::string_view unit = text.substr(at);
  unsigned shift = 0;
  if (!unit.empty()) {
    const char u = unit[0];
    // 99 marks an unknown unit letter.
    shift = u == 'K' || u == 'k' ? 10 : u == 'M' ? 20 : u == 'G' ? 30 : 99;
    const std::string_view rest = unit.substr(1);
    if (shift == 99 || !(rest.empty() || rest == "iB")) {
      error = quoted(text) + " has an unknown unit (use K, M or G)";
      return std::nullopt;
    }
  }
  // For "2048G", 1024 is the most allowed before a 30-bit shift, so it is rejected; "1024G",
  // exactly 2^40, passes.
  if (value > kMaxByteCount || value > (kMaxByteCount >> shift)) {
    error = quoted(text) + " is more than 1 TiB";
    return std::nullopt;
  }
  // Checked after the unit, so "0K" is refused too.
  if (value == 0) {
    error = quoted(text) + " must be at least 1 byte";
    return std::nullopt;
  }
  return value << shift;
}

std::string configuredInstanceName() {
  if (const char* n = getenv("SONDE_NAME"); n && *n) return n;
  char host[HOST_NAME_MAX + 1] = {};
  // One byte less than the zeroed buffer is passed, so the name stays NUL-terminated even when
  // truncated.
  if (gethostname(host, sizeof host - 1) == 0 && *host) return host;
  return "sonded";
}

bool readRuntimeSettings(RuntimeSettings& settings, std::string& error) {
  settings.instanceName = configuredInstanceName();
  // An unset or empty variable leaves receiveBudget as it was.
  if (const char* budget = getenv("SONDE_RECEIVE_BUDGET"); budget && *budget) {
    std::string why;
    settings.receiveBudget = parseByteCount(budget, why);
    if (!settings.receiveBudget) {
      error = "SONDE_RECEIVE_BUDGET " + why;
      return false;
    }
  }
  return true;
}

}  // namespace mbus
