#pragma once
// The one sink of diagnostic lines, for the runtime and the code on it.
// Written as `diag() << "UDP: bind: " << err;`, one line per statement.
// A program chooses where lines go and what they start with; by default they
// go to std::cout, a line and a flush each.
//
// Lines a remote sender can cause at will (a junk datagram, a bad frame) are
// written through remoteDiag(kind): each kind may write a burst, then a few
// a second; the rest are counted and reported as one line a second.
#include <cstdint>
#include <functional>
#include <sstream>
#include <string>
#include <string_view>

namespace mbus {

// Writes one whole line (without its end).
void diagLine(std::string_view line);

using DiagSink = std::function<void(std::string_view line)>;
// Null restores the default.
void setDiagSink(DiagSink sink);
// Text put in front of every line, e.g. "sonde: " for a client program.
void setDiagPrefix(std::string prefix);

class DiagLine {
 public:
  explicit DiagLine(bool write = true) : write_(write) {}
  DiagLine(const DiagLine&) = delete;
  ~DiagLine() {
    if (write_) diagLine(text_.str());
  }
  template <typename T>
  DiagLine& operator<<(const T& v) {
    if (write_) text_ << v;
    return *this;
  }

 private:
  bool write_;
  std::ostringstream text_;
};

inline DiagLine diag() {
  return DiagLine(true);
}

// Lines of one kind ("NETBIOS", "unix bad message", ...) at most
// kDiagBurst at once, then kDiagPerSecond a second.
inline constexpr uint32_t kDiagBurst = 20;
inline constexpr uint32_t kDiagPerSecond = 10;
// kind must be a string with static storage: it is kept.
DiagLine remoteDiag(const char* kind);
// Lines suppressed so far, over all kinds (for tests and the soak).
uint64_t suppressedDiagLines();
// Every kind starts with a full burst again.
void resetDiagLimits();

class ThinRunner;
// The loop whose clock the limits run on and whose timer writes the count
// of suppressed lines: the service's Looper binds itself. Without one the
// limits run on the monotonic clock and the counts are not written. Binding
// resets the limits; a loop being destroyed unbinds itself.
void setDiagLoop(ThinRunner* loop);
// Unbinds loop if it is the one bound.
void forgetDiagLoop(const ThinRunner& loop);

}  // namespace mbus
