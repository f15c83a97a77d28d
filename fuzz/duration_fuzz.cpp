// The client's duration parser over arbitrary text: it never reads outside
// the input, and whatever it accepts is a limit from 1 ms to 24 h; whatever
// it refuses comes with a reason.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "support/duration.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  std::string error;
  const auto ms = support::parseDuration(text, error);
  if (ms) {
    if (*ms < 1 || *ms > support::kMaxDurationMs) abort();
  } else if (error.empty()) {
    abort();
  }
  return 0;
}
