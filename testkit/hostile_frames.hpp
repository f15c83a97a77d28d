#pragma once
// Well-formed but costly message bodies a sender may try on the service: the
// shapes that make the decoder do the most work per byte, for the tests that
// check one such message never holds up another client, the benchmark that
// measures by how much, and the soak.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace testkit {

enum class HostileShape {
  ManyFields,     // as many distinct tiny fields as fit: all decoded, then answered
  DuplicateLast,  // the same, the last id repeating the first: rejected at the end
  ManyStrings,    // distinct fields holding one-byte strings
  DeepNesting,    // one value nested as deep as the bytes allow: rejected at once
  LongMapClaim,   // a map claiming 2^32-1 entries over a few bytes
};

const std::vector<HostileShape>& allHostileShapes();
const char* hostileShapeName(HostileShape shape);

// A CBOR body of at most maxBytes in that shape, carrying FLD_CMD = cmd and
// FLD_SEQ = seq first (so even a rejected one can be answered).
std::string hostileBody(HostileShape shape, size_t maxBytes, uint32_t cmd, uint32_t seq);

// The body with its 4-byte big-endian length in front: one unix-bus frame.
std::string withLengthPrefix(const std::string& body);

}  // namespace testkit
