#include "mbus/cbor_reader.hpp"

#include <cbor.h>

namespace mbus::cbor {

namespace {

Item& item(void* ctx) {
  return *static_cast<Item*>(ctx);
}

template <Kind K, typename V>
void number(void* c, V v) {
  item(c) = {K, static_cast<uint64_t>(v)};
}
template <Kind K>
void bare(void* c) {
  item(c) = {K};
}
template <Kind K>
void counted(void* c, cbor_data d, uint64_t n) {
  item(c) = {K, n, d};
}
void floating(void* c, double) {
  item(c) = {Kind::Float};
}
void floatingSingle(void* c, float) {
  item(c) = {Kind::Float};
}
void boolean(void* c, bool v) {
  item(c) = {Kind::Bool, v};
}

}  // namespace

// In the order libcbor declares them, so the table is constant.
constexpr cbor_callbacks kItemCallbacks = {
    .uint8 = number<Kind::Uint, uint8_t>,
    .uint16 = number<Kind::Uint, uint16_t>,
    .uint32 = number<Kind::Uint, uint32_t>,
    .uint64 = number<Kind::Uint, uint64_t>,
    .negint64 = number<Kind::NegInt, uint64_t>,
    .negint32 = number<Kind::NegInt, uint32_t>,
    .negint16 = number<Kind::NegInt, uint16_t>,
    .negint8 = number<Kind::NegInt, uint8_t>,
    .byte_string_start = bare<Kind::OpenBytes>,
    .byte_string = counted<Kind::Bytes>,
    .string = counted<Kind::Text>,
    .string_start = bare<Kind::OpenText>,
    .indef_array_start = bare<Kind::OpenArray>,
    .array_start = number<Kind::Array, uint64_t>,
    .indef_map_start = bare<Kind::OpenMap>,
    .map_start = number<Kind::Map, uint64_t>,
    .tag = number<Kind::Tag, uint64_t>,
    .float2 = floatingSingle,
    .float4 = floatingSingle,
    .float8 = floating,
    .undefined = bare<Kind::Undefined>,
    .null = bare<Kind::Null>,
    .boolean = boolean,
    .indef_break = bare<Kind::Break>,
};

namespace {

constexpr uint64_t kOpenEnded = ~uint64_t{0};

// Items an item holds, kOpenEnded till a Break, or 0 when it is complete.
uint64_t contained(const Item& it) {
  switch (it.kind) {
    case Kind::Array:
      return it.value;
    case Kind::Map:
      // Keys and values; a count past any input's size just runs out of bytes.
      return it.value > kOpenEnded / 2 ? kOpenEnded - 1 : 2 * it.value;
    case Kind::Tag:
      return 1;
    case Kind::OpenBytes:
    case Kind::OpenText:
    case Kind::OpenArray:
    case Kind::OpenMap:
      return kOpenEnded;
    default:
      return 0;
  }
}

}  // namespace

bool Reader::skip(const Item& first) {
  open_.clear();
  Item it = first;
  for (;;) {
    if (it.kind == Kind::Break) {
      if (open_.empty() || open_.back() != kOpenEnded) return false;
      open_.pop_back();
    } else if (const uint64_t n = contained(it); n > 0) {
      if (open_.size() == kMaxDepth) return false;
      open_.push_back(n);
      if (!next(it)) return false;
      continue;
    }
    // A complete item counts off its container, which may complete too.
    while (!open_.empty() && open_.back() != kOpenEnded && --open_.back() == 0) open_.pop_back();
    if (open_.empty()) return true;
    if (!next(it)) return false;
  }
}

}  // namespace mbus::cbor
