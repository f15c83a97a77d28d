/*
 * Converts a probe's event list to a compact stream of byte records and back, and turns events
 * into log lines. encodeReport writes each event as an 11-byte header followed by an excerpt cut
 * to kReportExcerpt bytes. decodeReport reads the same layout. It stops at the first record it
 * cannot accept, or after kMaxReportEvents events. reportLines formats events one per line and
 * passes excerpts through quotedBytes so that any byte prints as readable text.
 */
#include "protocol/probe_report.hpp"

#include <cstdio>

namespace protocol {

namespace {

// Kind, step, two 4-byte numbers and the excerpt length: 1 + 1 + 4 + 4 + 1 = 11 bytes before each
// excerpt.
constexpr size_t kHeader = 11;

// Most significant byte first, so 0x01020304 appends the bytes 01 02 03 04, in the order get32
// reads them back.
void put32(std::string& out, uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8) out += static_cast<char>((v >> shift) & 0xff);
}

uint32_t get32(std::string_view b) {
  uint32_t v = 0;
  // Each byte is read as unsigned char so that a byte above 0x7f is not sign-extended into the
  // upper bits of v.
  for (size_t i = 0; i < 4; ++i) v = v << 8 | static_cast<unsigned char>(b[i]);
  return v;
}

bool knownKind(uint8_t k) {
  return k >= uint8_t(ProbeEvent::Kind::Connected) &&
         k <= uint8_t(ProbeEvent::Kind::PassedUntested);
}

}  // namespace

std::string encodeReport(const std::vector<ProbeEvent>& events) {
  std::string out;
  for (const ProbeEvent& e : events) {
    // The excerpt is cut to 64 bytes so its length fits the one-byte length field; bytes still
    // records the full count.
    const std::string_view excerpt = std::string_view(e.excerpt).substr(0, kReportExcerpt);
    out += static_cast<char>(e.kind);
    out += static_cast<char>(e.step);
    put32(out, e.atMs);
    put32(out, e.bytes);
    out += static_cast<char>(excerpt.size());
    out += excerpt;
  }
  return out;
}

std::vector<ProbeEvent> decodeReport(std::string_view b) {
  std::vector<ProbeEvent> events;
  // The loop stops once fewer than 11 bytes remain or ten events have been read; any bytes after
  // that are ignored.
  while (b.size() >= kHeader && events.size() < kMaxReportEvents) {
    const auto kind = static_cast<uint8_t>(b[0]);
    const auto step = static_cast<uint8_t>(b[1]);
    const size_t length = static_cast<unsigned char>(b[10]);
    // An unknown kind, a step above 2, an excerpt longer than 64, or a record that runs past the
    // end ends the list, and the events already decoded are kept. For example, a length of 5 needs
    // at least 16 bytes left.
    if (!knownKind(kind) || step > 2 || length > kReportExcerpt || b.size() < kHeader + length)
      break;
    events.push_back({ProbeEvent::Kind(kind), step, get32(b.substr(2)), get32(b.substr(6)),
                      std::string(b.substr(kHeader, length))});
    // Skips the whole record so that the next header starts at b[0].
    b.remove_prefix(kHeader + length);
  }
  return events;
}

std::string quotedBytes(std::string_view bytes) {
  std::string out = "\"";
  for (unsigned char c : bytes) {
    if (c == '\\' || c == '"') {
      out += '\\';
      out += char(c);
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\t') {
      out += "\\t";
    } else if (c < 0x20 || c >= 0x7f) {
      char hex[5];
      snprintf(hex, sizeof hex, "\\x%02x", c);
      out += hex;
    } else {
      out += char(c);
    }
  }
  return out + "\"";
}

std::vector<std::string> reportLines(const std::vector<ProbeEvent>& events) {
  std::vector<std::string> lines;
  for (const ProbeEvent& e : events) {
    std::string line = "+" + std::to_string(e.atMs) + " ms ";
    // The step is stored from 0, so step 0 prints as "step 1".
    const std::string step = "step " + std::to_string(e.step + 1) + ": ";
    auto bytes = [&](const char* verb) {
      line += step + verb + ' ' + std::to_string(e.bytes) + (e.bytes == 1 ? " byte" : " bytes");
      if (e.bytes) {
        line += ' ' + quotedBytes(e.excerpt);
        // Only the excerpt is printed. A 100-byte receive shows its first 64 bytes followed by
        // "...".
        if (e.bytes > e.excerpt.size()) line += "...";
      }
    };
    switch (e.kind) {
      case ProbeEvent::Kind::Connected:
        line += "connected";
        break;
      case ProbeEvent::Kind::Sent:
        bytes("sent");
        break;
      case ProbeEvent::Kind::Received:
        bytes("received");
        break;
      case ProbeEvent::Kind::Passed:
        line += step + "passed";
        break;
      case ProbeEvent::Kind::PassedUntested:
        line += step + "passed untested (skip_first_expect)";
        break;
    }
    lines.push_back(std::move(line));
  }
  return lines;
}

}  // namespace protocol
