#include "mbus/codec.hpp"

#include <algorithm>
#include <cstring>
#include <limits>
#include <memory>
#include <vector>

#include "mbus/cbor_reader.hpp"
#include "mbus/field_index.hpp"
#include "mbus/reserved.hpp"

namespace mbus {

namespace {

inline constexpr uint64_t kIpv4Tag = 52;
inline constexpr uint64_t kIpv6Tag = 54;  // RFC 9164, like 52
inline constexpr size_t kIpv6Bytes = 16;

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

// The bytes putHead writes for v.
inline size_t headSize(uint64_t v) {
  return v < 24 ? 1 : v <= 0xff ? 2 : v <= 0xffff ? 3 : v <= 0xffffffff ? 5 : 9;
}

constexpr unsigned kUnsigned = 0, kBytes = 2, kMap = 5, kTag = 6;
constexpr unsigned char kFalse = 0xf4, kTrue = 0xf5;

// The one walk of a message's wire form: Out writes it or only counts it,
// so the size told ahead and the bytes written cannot disagree.
template <typename Out>
void walkMessage(const message& msg, Out& out) {
  out.head(kMap, msg.fields().size());
  for (const Field& f : msg.fields()) {
    out.head(kUnsigned, f.id);
    switch (f.type) {
      case FieldType::U32:
        out.head(kUnsigned, f.num);
        break;
      case FieldType::Be32:
        out.head(kTag, kIpv4Tag);
        out.head(kBytes, 4);
        out.raw(&f.num, 4);
        break;
      case FieldType::Bool:
        out.byte(f.num ? kTrue : kFalse);
        break;
      case FieldType::Ip6:
        out.head(kTag, kIpv6Tag);
        [[fallthrough]];
      case FieldType::String:
        out.head(kBytes, f.str.size());
        out.raw(f.str.data(), f.str.size());
        break;
    }
  }
}

struct WireWriter {
  unsigned char* p;
  void head(unsigned major, uint64_t v) { p = putHead(p, major, v); }
  void byte(unsigned char b) { *p++ = b; }
  void raw(const void* data, size_t n) {
    if (n) memcpy(p, data, n);  // an empty string has no bytes to copy
    p += n;
  }
};

struct WireCounter {
  size_t n = 0;
  void head(unsigned, uint64_t v) { n += headSize(v); }
  void byte(unsigned char) { ++n; }
  void raw(const void*, size_t k) { n += k; }
};

}  // namespace

void encodeMessage(const message& msg, std::string& out) {
  // Room for the worst case first, then each item written in place: one
  // growth of out per message instead of one append per item. The string
  // bytes the message holds bound those it writes.
  const size_t bound = 9 + size_t{msg.count_} * (5 + 9) + msg.tail_;
  const size_t at = out.size();
  out.resize(at + bound);
  auto* const base = reinterpret_cast<unsigned char*>(out.data());
  WireWriter writer{base + at};
  walkMessage(msg, writer);
  out.resize(static_cast<size_t>(writer.p - base));
}

size_t encodedSize(const message& msg) {
  WireCounter counter;
  walkMessage(msg, counter);
  return counter.n;
}

namespace {

std::string fieldError(uint32_t id, std::string_view what) {
  return "field " + std::to_string(id) + ": " + std::string(what);
}

std::string typeError(uint32_t id, FieldType want, FieldType got) {
  return fieldError(id, "expected " + std::string(fieldTypeName(want)) + ", got " +
                            std::string(fieldTypeName(got)));
}

}  // namespace

std::optional<std::string> fieldTypeConflict(const message& msg) {
  for (const Field& f : msg.fields())
    if (auto want = declaredFieldType(f.id); want && *want != f.type)
      return typeError(f.id, *want, f.type);
  return std::nullopt;
}

std::optional<std::string> decodeMessage(const uint8_t* data, size_t size, message& out) {
  cbor::Reader in(data, size);
  cbor::Item it;
  if (!in.next(it)) return "not CBOR";
  if (it.kind != cbor::Kind::Map) return "not a CBOR map of definite length";
  const uint64_t count = it.value;
  if (count > size) return "map length exceeds message";
  // Fields are gathered here, their strings still viewing the input, and
  // handed to out in one step with room for exactly what they hold. A
  // handful sit on the stack and are checked for a repeated id by a scan;
  // more go to a vector and a hash index. Each entry takes two bytes at
  // least, so room for more than that would be room for a lie.
  alignas(Field) unsigned char few[message::kScanLimit * sizeof(Field)];
  Field* const small = reinterpret_cast<Field*>(few);
  std::vector<Field> many;
  message::IndexPtr index;
  if (count > message::kScanLimit) {
    many.reserve(static_cast<size_t>(std::min<uint64_t>(count, in.remaining() / 2)));
    index.reset(new FieldIndex(std::min<size_t>(many.capacity(), 1024)));
  }
  uint32_t n = 0;
  size_t stringBytes = 0;
  for (uint64_t i = 0; i < count; ++i) {
    if (!in.next(it)) return "truncated or malformed CBOR";
    if (it.kind != cbor::Kind::Uint || it.value > std::numeric_limits<uint32_t>::max())
      return "map key is not an unsigned 32-bit field id";
    const auto id = static_cast<uint32_t>(it.value);
    if (index ? !index->add(id, n)
              : std::any_of(small, small + n, [id](const Field& f) { return f.id == id; }))
      return fieldError(id, "duplicate");
    if (!in.next(it)) return "truncated or malformed CBOR";
    Field& f = index ? many.emplace_back() : small[n];
    f = {id, FieldType::U32, 0, {}};
    switch (it.kind) {
      case cbor::Kind::Uint:
        if (it.value > std::numeric_limits<uint32_t>::max())
          return fieldError(id, "integer wider than 32 bits");
        f.num = static_cast<uint32_t>(it.value);
        break;
      case cbor::Kind::Bool:
        f.type = FieldType::Bool;
        f.num = it.value != 0;
        break;
      case cbor::Kind::Bytes:
      case cbor::Kind::Text:
        f.type = FieldType::String;
        if (it.value > 0) {
          f.str = {reinterpret_cast<const char*>(it.bytes), static_cast<size_t>(it.value)};
          stringBytes += f.str.size();
        }
        break;
      case cbor::Kind::Tag:
        if (it.value == kIpv6Tag) {
          if (!in.next(it)) return "truncated or malformed CBOR";
          if (it.kind != cbor::Kind::Bytes || it.value != kIpv6Bytes)
            return fieldError(id, "IPv6 address is not 16 bytes");
          f.type = FieldType::Ip6;
          f.str = {reinterpret_cast<const char*>(it.bytes), kIpv6Bytes};
          stringBytes += kIpv6Bytes;
          break;
        }
        if (it.value != kIpv4Tag) return fieldError(id, "unsupported tag");
        if (!in.next(it)) return "truncated or malformed CBOR";
        if (it.kind != cbor::Kind::Bytes || it.value != 4)
          return fieldError(id, "IPv4 address is not 4 bytes");
        f.type = FieldType::Be32;
        memcpy(&f.num, it.bytes, 4);
        break;
      default:
        return fieldError(id, "unsupported CBOR value");
    }
    if (auto want = declaredFieldType(id); want && *want != f.type)
      return typeError(id, *want, f.type);
    ++n;
  }
  if (!in.atEnd()) return "trailing bytes after the message";
  const Field* const fields = index ? many.data() : small;
  out.assign(fields, n, stringBytes, std::move(index), false);
  out.route_.reset();
  return std::nullopt;
}

std::optional<uint32_t> findSequence(std::string_view body) {
  // A streaming scan of the top-level map: a bad frame costs no more memory
  // than its nesting depth and no more time than one pass over its bytes,
  // where loading it as a tree cost dozens of times its size.
  cbor::Reader in(reinterpret_cast<const uint8_t*>(body.data()), body.size());
  std::optional<uint32_t> seq;
  cbor::Item top;
  if (!in.next(top) || (top.kind != cbor::Kind::Map && top.kind != cbor::Kind::OpenMap)) return seq;
  const bool openEnded = top.kind == cbor::Kind::OpenMap;
  for (uint64_t i = 0; openEnded || i < top.value; ++i) {
    cbor::Item key;
    cbor::Item value;
    if (!in.next(key) || key.kind == cbor::Kind::Break) break;
    const bool isSeq = key.kind == cbor::Kind::Uint && key.value == FLD_SEQ;
    if (!in.skip(key) || !in.next(value)) break;
    if (isSeq && value.kind == cbor::Kind::Uint && value.value <= 0xffffffffu)
      seq = static_cast<uint32_t>(value.value);
    if (!in.skip(value)) break;
  }
  return seq;
}

}  // namespace mbus
