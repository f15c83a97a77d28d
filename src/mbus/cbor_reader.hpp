#pragma once
// Reads CBOR one item at a time through libcbor's streaming decoder. No tree
// is built: hostile input costs one pass over its bytes, and memory no more
// than its nesting depth. The message decoder and the sequence scanner both
// read through this.
#include <cbor.h>

#include <cstddef>
#include <cstdint>
#include <vector>

namespace mbus::cbor {

enum class Kind : uint8_t {
  Uint,
  NegInt,
  Bytes,  // definite length, bytes in place
  Text,   // definite length, bytes in place
  Array,
  Map,
  Tag,
  Bool,
  Null,
  Undefined,
  Float,
  OpenBytes,  // indefinite length: chunks follow until Break
  OpenText,
  OpenArray,
  OpenMap,
  Break,
};

struct Item {
  Kind kind = Kind::Null;
  // Uint: the number; NegInt: -1 - value; Bytes, Text: the length; Array,
  // Map: the entries; Tag: the tag number; Bool: 0 or 1.
  uint64_t value = 0;
  const uint8_t* bytes = nullptr;  // Bytes, Text
};

// Nesting deeper than this is given up on: no message of ours nests at all.
inline constexpr size_t kMaxDepth = 10000;

// Every callback libcbor has: each item read leaves its kind behind.
extern const cbor_callbacks kItemCallbacks;

class Reader {
 public:
  Reader(const uint8_t* data, size_t size) : p_(data), end_(data + size) {}

  bool atEnd() const { return p_ == end_; }
  size_t remaining() const { return static_cast<size_t>(end_ - p_); }

  // Reads one item's head, with a definite string's bytes. False on
  // truncated or malformed input, the position unchanged.
  bool next(Item& item) {
    const cbor_decoder_result r =
        cbor_stream_decode(p_, static_cast<size_t>(end_ - p_), &kItemCallbacks, &item);
    if (r.status != CBOR_DECODER_FINISHED) return false;
    p_ += r.read;
    return true;
  }

  // Reads past the rest of the item whose head was item: its nested items
  // to kMaxDepth levels. Iterative, one counter per open container. False on
  // truncated or malformed input, a stray Break or deeper nesting.
  bool skip(const Item& item);

 private:
  const uint8_t* p_;
  const uint8_t* end_;
  std::vector<uint64_t> open_;  // items still due in each open container
};

}  // namespace mbus::cbor
