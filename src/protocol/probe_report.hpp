#pragma once
// What a send/expect probe did, event by event: connected, sent, received,
// step passed. A probe asked for it (FLD_WANT_REPORT) returns it in
// FLD_REPORT; the /probe log, the client's -v lines and the / page show it,
// so that what they show is what happened, not what the script asked for.
// Bounded: a handful of events with short excerpts, whatever the peer does.
//
// Encoding: one record per event, back to back: kind (1 byte), step (1 byte,
// 0-2), milliseconds since the probe started (4 bytes), byte count (4
// bytes), excerpt length (1 byte), excerpt; numbers in network order.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace protocol {

// Bytes of what was sent or received that an event keeps.
inline constexpr size_t kReportExcerpt = 64;
// Events a report holds at most: connected, then per step a send, what
// came back and the pass.
inline constexpr size_t kMaxReportEvents = 10;

struct ProbeEvent {
  enum class Kind : uint8_t {
    Connected = 1,
    Sent = 2,
    Received = 3,  // all that came in during the step, one event
    Passed = 4,
    PassedUntested = 5,  // step 1 with skip_first_expect
  };
  Kind kind;
  uint8_t step = 0;     // 0-2
  uint32_t atMs = 0;    // since the probe started; for Received, the first arrival
  uint32_t bytes = 0;   // Sent, Received
  std::string excerpt;  // Sent, Received: the first kReportExcerpt bytes

  bool operator==(const ProbeEvent&) const = default;
};

std::string encodeReport(const std::vector<ProbeEvent>& events);
// The events of a report; a damaged record ends the list.
std::vector<ProbeEvent> decodeReport(std::string_view bytes);
// One line per event: `+3 ms step 1: received 7 bytes "+PONG\r\n"`.
std::vector<std::string> reportLines(const std::vector<ProbeEvent>& events);

// Bytes as a quoted text for a log: printable ASCII as is; CR, LF, tab,
// backslash and double quote escaped C-style; other bytes as \xHH.
std::string quotedBytes(std::string_view bytes);

}  // namespace protocol
