/*
 * Builds CBOR map bodies that stay within a byte budget yet are costly to decode, plus the length
 * prefix that makes one a unix-bus frame. head writes a CBOR head in its shortest form, and
 * headSize predicts that length without writing. hostileBody measures the room left after a fixed
 * five-byte map head and the FLD_SEQ and FLD_CMD pairs, then fills it. It writes the map head
 * last, once the entry count is known.
 */
#include "testkit/hostile_frames.hpp"

#include "mbus/reserved.hpp"

namespace testkit {

namespace {

// A CBOR head (major type, argument) in its shortest form.
void head(std::string& out, unsigned major, uint64_t v) {
  // The major type sits in the top three bits. The low five bits hold the value itself when it is
  // under 24; otherwise they hold 24, 25 or 26, marking a following 1-, 2- or 4-byte big-endian
  // argument.
  const auto m = static_cast<char>(major << 5);
  if (v < 24) {
    out += static_cast<char>(m | static_cast<char>(v));
  } else if (v <= 0xff) {
    out += static_cast<char>(m | 24);
    out += static_cast<char>(v);
  } else if (v <= 0xffff) {
    out += static_cast<char>(m | 25);
    // For example, v = 300 gives m|25 followed by the bytes 0x01 0x2c.
    for (int s = 8; s >= 0; s -= 8) out += static_cast<char>(v >> s);
  } else {
    out += static_cast<char>(m | 26);
    for (int s = 24; s >= 0; s -= 8) out += static_cast<char>(v >> s);
  }
}

constexpr unsigned kUint = 0, kBytes = 2, kArray = 4, kMap = 5;
// Ids no message declares, so any value type is accepted for them; from
// 256 on, as the cheapest keys after the declared ones below it.
constexpr uint32_t kFirstFreeId = 256;

size_t headSize(uint64_t v) {
  // This must choose the same form as head, or the room check in hostileBody would let a body run
  // past maxBytes.
  return v < 24 ? 1 : v <= 0xff ? 2 : v <= 0xffff ? 3 : 5;
}

}  // namespace

const std::vector<HostileShape>& allHostileShapes() {
  static const std::vector<HostileShape> all = {
      HostileShape::ManyFields, HostileShape::DuplicateLast, HostileShape::ManyStrings,
      HostileShape::DeepNesting, HostileShape::LongMapClaim};
  return all;
}

const char* hostileShapeName(HostileShape shape) {
  switch (shape) {
    case HostileShape::ManyFields:
      return "many fields";
    case HostileShape::DuplicateLast:
      return "many fields, last one a duplicate";
    case HostileShape::ManyStrings:
      return "many one-byte strings";
    case HostileShape::DeepNesting:
      return "deep nesting";
    case HostileShape::LongMapClaim:
      return "map claiming 2^32-1 entries";
  }
  return "?";
}

std::string hostileBody(HostileShape shape, size_t maxBytes, uint32_t cmd, uint32_t seq) {
  std::string fixed;  // the fields every shape starts with
  const uint64_t fixedCount = 2;
  head(fixed, kUint, mbus::FLD_SEQ);
  head(fixed, kUint, seq);
  head(fixed, kUint, mbus::FLD_CMD);
  head(fixed, kUint, cmd);
  // The map head always uses the four-byte count form (1 + 4 bytes), so any count up to 0xffffffff
  // leaves the body size unchanged.
  const size_t mapHead = 5;  // room for any count
  std::string body;
  uint64_t count = fixedCount;
  std::string rest;
  switch (shape) {
    case HostileShape::ManyFields:
    case HostileShape::DuplicateLast:
    case HostileShape::ManyStrings: {
      const size_t valueBytes = shape == HostileShape::ManyStrings ? 2 : 1;
      // The caller must give a maxBytes larger than mapHead plus fixed.size(), or this unsigned
      // subtraction wraps around.
      const size_t room = maxBytes - mapHead - fixed.size();
      uint32_t id = kFirstFreeId;
      // Each field is an id head plus a value: one byte for uint 0, or two for a one-byte byte
      // string (0x41 'x'). Ids count up from 256, so each id head takes three bytes. The loop ends
      // when the next field would not fit.
      while (rest.size() + headSize(id) + valueBytes <= room) {
        // For DuplicateLast, the last field is the one after which another field of the same size
        // would not fit. It reuses kFirstFreeId, so the duplicate appears only at the very end of
        // the body.
        const bool last = shape == HostileShape::DuplicateLast &&
                          rest.size() + 2 * (headSize(id) + valueBytes) > room;
        head(rest, kUint, last ? kFirstFreeId : id);
        if (valueBytes == 2) {
          head(rest, kBytes, 1);
          rest += 'x';
        } else {
          head(rest, kUint, 0);
        }
        ++count;
        ++id;
        if (last) break;
      }
      break;
    }
    case HostileShape::DeepNesting: {
      head(rest, kUint, kFirstFreeId);
      // Fills every remaining byte but one with one-element array heads (0x81), and the last byte
      // is the innermost uint 0. The body is then exactly maxBytes long: mapHead + fixed + 3-byte
      // id + depth + 1.
      const size_t depth = maxBytes - mapHead - fixed.size() - rest.size() - 1;
      rest.append(depth, static_cast<char>(kArray << 5 | 1));
      head(rest, kUint, 0);
      ++count;
      break;
    }
    case HostileShape::LongMapClaim:
      // No entries follow the two fixed pairs, so the claimed count far exceeds the bytes actually
      // present.
      count = 0xffffffff;
      break;
  }
  // This is the byte 0xba: a map with a four-byte big-endian count.
  body += static_cast<char>(kMap << 5 | 26);
  for (int s = 24; s >= 0; s -= 8) body += static_cast<char>(count >> s);
  body += fixed;
  body += rest;
  return body;
}

std::string withLengthPrefix(const std::string& body) {
  std::string out;
  const auto n = static_cast<uint32_t>(body.size());
  // The length is big-endian, so a 300-byte body gets the prefix 00 00 01 2c.
  for (int s = 24; s >= 0; s -= 8) out += static_cast<char>(n >> s);
  return out + body;
}

}  // namespace testkit
