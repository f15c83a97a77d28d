#pragma once
// The one sink of diagnostic lines, for the runtime and the code on it.
// Written as `diag() << "UDP: bind: " << err;` — one line per statement.
// A program chooses where lines go and what they start with.
#include <functional>
#include <sstream>
#include <string>
#include <string_view>

namespace mbus {

// Writes one whole line (without its end).
void diagLine(std::string_view line);

// Where lines go: by default standard output through std::cout, a line and
// a flush each.
using DiagSink = std::function<void(std::string_view line)>;
void setDiagSink(DiagSink sink);
// Text put in front of every line, e.g. "sonde: " for a client program.
void setDiagPrefix(std::string prefix);

class DiagLine {
 public:
  DiagLine() = default;
  DiagLine(const DiagLine&) = delete;
  ~DiagLine() { diagLine(text_.str()); }
  template <typename T>
  DiagLine& operator<<(const T& v) {
    text_ << v;
    return *this;
  }

 private:
  std::ostringstream text_;
};

inline DiagLine diag() {
  return {};
}

}  // namespace mbus
