#include "mbus/codec.hpp"

#include <cbor.h>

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

void encodeMessage(const message& msg, std::string& out) {
  // Room for the worst case first, then each item written in place: one
  // growth of out per message instead of one append per item.
  size_t bound = 9;
  for (const Field& f : msg.fields()) bound += 5 + 9 + f.str.size();
  const size_t at = out.size();
  out.resize(at + bound);
  auto* const base = reinterpret_cast<unsigned char*>(out.data());
  unsigned char* p = base + at;
  unsigned char* const end = base + out.size();
  auto room = [&] { return static_cast<size_t>(end - p); };
  p += cbor_encode_map_start(msg.fields().size(), p, room());
  for (const Field& f : msg.fields()) {
    p += cbor_encode_uint(f.id, p, room());
    switch (f.type) {
      case FieldType::U32:
        p += cbor_encode_uint(f.num, p, room());
        break;
      case FieldType::Be32:
        p += cbor_encode_tag(kIpv4Tag, p, room());
        p += cbor_encode_bytestring_start(4, p, room());
        memcpy(p, &f.num, 4);
        p += 4;
        break;
      case FieldType::Bool:
        p += cbor_encode_bool(f.num != 0, p, room());
        break;
      case FieldType::String:
        p += cbor_encode_bytestring_start(f.str.size(), p, room());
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
    if (f.type == FieldType::String)
      msg.insert<string_id>(id, std::move(f.str));
    else if (f.type == FieldType::Bool)
      msg.insert<bool_id>(id, f.num != 0);
    else if (f.type == FieldType::Be32)
      msg.insert<be32_id>(id, f.num);
    else
      msg.insert<u32_id>(id, f.num);
  }
  if (!in.atEnd()) return "trailing bytes after the message";
  out = std::move(msg);
  return std::nullopt;
}

}  // namespace mbus
