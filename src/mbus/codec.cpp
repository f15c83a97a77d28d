#include "mbus/codec.hpp"

#include <cbor.h>

#include <algorithm>
#include <cstring>
#include <limits>

namespace mbus {

namespace {

inline constexpr uint64_t kIpv4Tag = 52;

// What one step of the streaming decoder saw.
enum class Item { None, Uint, Bytes, Text, Tag, Bool, Map, Other, Indefinite };
struct Seen {
  Item item = Item::None;
  uint64_t value = 0;
  const unsigned char* bytes = nullptr;
};

Seen& seen(void* ctx) {
  return *static_cast<Seen*>(ctx);
}
void onUint8(void* c, uint8_t v) {
  seen(c) = {Item::Uint, v};
}
void onUint16(void* c, uint16_t v) {
  seen(c) = {Item::Uint, v};
}
void onUint32(void* c, uint32_t v) {
  seen(c) = {Item::Uint, v};
}
void onUint64(void* c, uint64_t v) {
  seen(c) = {Item::Uint, v};
}
void onBytes(void* c, cbor_data d, uint64_t n) {
  seen(c) = {Item::Bytes, n, d};
}
void onText(void* c, cbor_data d, uint64_t n) {
  seen(c) = {Item::Text, n, d};
}
void onTag(void* c, uint64_t v) {
  seen(c) = {Item::Tag, v};
}
void onBool(void* c, bool v) {
  seen(c) = {Item::Bool, v};
}
void onMap(void* c, uint64_t n) {
  seen(c) = {Item::Map, n};
}
void onIndef(void* c) {
  seen(c) = {Item::Indefinite};
}
void onOther(void* c) {
  seen(c) = {Item::Other};
}
void onOtherU64(void* c, uint64_t) {
  seen(c) = {Item::Other};
}
void onOtherU8(void* c, uint8_t) {
  seen(c) = {Item::Other};
}
void onOtherU16(void* c, uint16_t) {
  seen(c) = {Item::Other};
}
void onOtherU32(void* c, uint32_t) {
  seen(c) = {Item::Other};
}
void onFloat(void* c, float) {
  seen(c) = {Item::Other};
}
void onDouble(void* c, double) {
  seen(c) = {Item::Other};
}

const cbor_callbacks kCallbacks = [] {
  cbor_callbacks cb = cbor_empty_callbacks;
  cb.uint8 = onUint8;
  cb.uint16 = onUint16;
  cb.uint32 = onUint32;
  cb.uint64 = onUint64;
  cb.negint8 = onOtherU8;
  cb.negint16 = onOtherU16;
  cb.negint32 = onOtherU32;
  cb.negint64 = onOtherU64;
  cb.byte_string = onBytes;
  cb.byte_string_start = onIndef;
  cb.string = onText;
  cb.string_start = onIndef;
  cb.array_start = onOtherU64;
  cb.indef_array_start = onIndef;
  cb.map_start = onMap;
  cb.indef_map_start = onIndef;
  cb.tag = onTag;
  cb.float2 = onFloat;
  cb.float4 = onFloat;
  cb.float8 = onDouble;
  cb.undefined = onOther;
  cb.null = onOther;
  cb.boolean = onBool;
  cb.indef_break = onIndef;
  return cb;
}();

class Reader {
 public:
  Reader(const uint8_t* d, size_t n) : p_(d), end_(d + n) {}
  bool atEnd() const { return p_ == end_; }
  // Decodes one item; false on truncated or malformed input.
  bool next(Seen& s) {
    s = Seen{};
    cbor_decoder_result r = cbor_stream_decode(p_, static_cast<size_t>(end_ - p_), &kCallbacks, &s);
    if (r.status != CBOR_DECODER_FINISHED) return false;
    p_ += r.read;
    return true;
  }

 private:
  const uint8_t* p_;
  const uint8_t* end_;
};

std::string fieldError(uint32_t id, std::string_view what) {
  return "field " + std::to_string(id) + ": " + std::string(what);
}

}  // namespace

namespace {

// A CBOR head (RFC 8949 section 3): major type and argument, shortest form.
// Written here: libcbor's encoder takes a chain of calls per item, about a
// sixth of the service's work per unix round trip (callgrind); decoding,
// where hostile input is met, stays with libcbor.
inline unsigned char* putHead(unsigned char* p, unsigned major, uint64_t v) {
  const auto m = static_cast<unsigned char>(major << 5);
  if (v < 24) {
    *p = static_cast<unsigned char>(m | v);
    return p + 1;
  }
  if (v <= 0xff) {
    p[0] = m | 24;
    p[1] = static_cast<unsigned char>(v);
    return p + 2;
  }
  if (v <= 0xffff) {
    p[0] = m | 25;
    const uint16_t be = __builtin_bswap16(static_cast<uint16_t>(v));
    memcpy(p + 1, &be, 2);
    return p + 3;
  }
  if (v <= 0xffffffff) {
    p[0] = m | 26;
    const uint32_t be = __builtin_bswap32(static_cast<uint32_t>(v));
    memcpy(p + 1, &be, 4);
    return p + 5;
  }
  p[0] = m | 27;
  const uint64_t be = __builtin_bswap64(v);
  memcpy(p + 1, &be, 8);
  return p + 9;
}

constexpr unsigned kUnsigned = 0, kBytes = 2, kMap = 5, kTag = 6;
constexpr unsigned char kFalse = 0xf4, kTrue = 0xf5;

}  // namespace

void encodeMessage(const message& msg, std::string& out) {
  // Room for the worst case first, then each item written in place: one
  // growth of out per message instead of one append per item.
  size_t bound = 9;
  for (const Field& f : msg.fields()) bound += 5 + 9 + f.str.size();
  const size_t at = out.size();
  out.resize(at + bound);
  auto* const base = reinterpret_cast<unsigned char*>(out.data());
  unsigned char* p = putHead(base + at, kMap, msg.fields().size());
  for (const Field& f : msg.fields()) {
    p = putHead(p, kUnsigned, f.id);
    switch (f.type) {
      case FieldType::U32:
        p = putHead(p, kUnsigned, f.num);
        break;
      case FieldType::Be32:
        p = putHead(p, kTag, kIpv4Tag);
        p = putHead(p, kBytes, 4);
        memcpy(p, &f.num, 4);
        p += 4;
        break;
      case FieldType::Bool:
        *p++ = f.num ? kTrue : kFalse;
        break;
      case FieldType::String:
        p = putHead(p, kBytes, f.str.size());
        memcpy(p, f.str.data(), f.str.size());
        p += f.str.size();
        break;
    }
  }
  out.resize(static_cast<size_t>(p - base));
}

std::optional<std::string> decodeMessage(const uint8_t* data, size_t size, message& out) {
  Reader in(data, size);
  Seen s;
  if (!in.next(s)) return "not CBOR";
  if (s.item != Item::Map) return "not a CBOR map of definite length";
  const uint64_t count = s.value;
  // Each entry takes at least two bytes: a count beyond that is a lie.
  if (count > size) return "map length exceeds message";
  message msg;
  msg.fields_.reserve(static_cast<size_t>(std::clamp<uint64_t>(count, 6, 16)));
  for (uint64_t i = 0; i < count; ++i) {
    if (!in.next(s)) return "truncated or malformed CBOR";
    if (s.item != Item::Uint || s.value > std::numeric_limits<uint32_t>::max())
      return "map key is not an unsigned 32-bit field id";
    const auto id = static_cast<uint32_t>(s.value);
    if (msg.has(id)) return fieldError(id, "duplicate");
    if (!in.next(s)) return "truncated or malformed CBOR";
    Field f{id, FieldType::U32, 0, {}};
    switch (s.item) {
      case Item::Uint:
        if (s.value > std::numeric_limits<uint32_t>::max())
          return fieldError(id, "integer wider than 32 bits");
        f.num = static_cast<uint32_t>(s.value);
        break;
      case Item::Bool:
        f.type = FieldType::Bool;
        f.num = s.value != 0;
        break;
      case Item::Bytes:
      case Item::Text:
        f.type = FieldType::String;
        f.str.assign(reinterpret_cast<const char*>(s.bytes), s.value);
        break;
      case Item::Tag:
        if (s.value != kIpv4Tag) return fieldError(id, "unsupported tag");
        if (!in.next(s)) return "truncated or malformed CBOR";
        if (s.item != Item::Bytes || s.value != 4)
          return fieldError(id, "IPv4 address is not 4 bytes");
        f.type = FieldType::Be32;
        memcpy(&f.num, s.bytes, 4);
        break;
      default:
        return fieldError(id, "unsupported CBOR value");
    }
    if (auto want = declaredFieldType(id); want && *want != f.type)
      return fieldError(id, "expected " + std::string(fieldTypeName(*want)) + ", got " +
                                std::string(fieldTypeName(f.type)));
    msg.fields_.push_back(std::move(f));  // the id is new: checked above
  }
  if (!in.atEnd()) return "trailing bytes after the message";
  out = std::move(msg);
  return std::nullopt;
}

}  // namespace mbus
