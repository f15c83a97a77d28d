#pragma once
// The wire form of a message: a CBOR map from unsigned field ids to values
// (u32: unsigned integer; be32: tag 52 on a 4-byte byte string; bool; string:
// byte string, a text string is accepted on input).
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "mbus/message.hpp"

namespace mbus {

// The largest message any transport carries; a larger one is refused
// whole, never decoded.
inline constexpr size_t kMaxMessage = 1 << 20;

// Appends the encoding of msg to out.
void encodeMessage(const message& msg, std::string& out);
// The bytes encodeMessage would append, without writing them.
size_t encodedSize(const message& msg);

// Decodes exactly [data, data+size) into out. Returns an error text on
// malformed CBOR, unsupported values, duplicate ids or a value whose type
// does not match a declared field.
std::optional<std::string> decodeMessage(const uint8_t* data, size_t size, message& out);

// The check decodeMessage makes of each field, for a message that was never
// encoded: the first field whose type is not the one declared for its id.
std::optional<std::string> fieldTypeConflict(const message& msg);

// Best effort: the FLD_SEQ of a message that failed to decode, so its error
// reply can still be correlated.
std::optional<uint32_t> findSequence(std::string_view body);

}  // namespace mbus
