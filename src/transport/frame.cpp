#include "transport/frame.hpp"

#include <cbor.h>

#include <vector>

#include "mbus/codec.hpp"
#include "mbus/reserved.hpp"

namespace mbus {

void appendFrame(const message& msg, std::string& out) {
  const size_t at = out.size();
  out.append(4, '\0');
  encodeMessage(msg, out);
  const uint32_t n = static_cast<uint32_t>(out.size() - at - 4);
  out[at] = static_cast<char>(n >> 24);
  out[at + 1] = static_cast<char>(n >> 16);
  out[at + 2] = static_cast<char>(n >> 8);
  out[at + 3] = static_cast<char>(n);
}

FrameReader::Status FrameReader::next(std::string_view& body) {
  // Drop what the previous call handed out once it is a good share of the buffer.
  if (start_ > 0 && (start_ == buf_.size() || start_ > 65536)) {
    buf_.erase(0, start_);
    start_ = 0;
  }
  if (buf_.size() - start_ < 4) return Status::NeedMore;
  const auto* p = reinterpret_cast<const unsigned char*>(buf_.data() + start_);
  const uint32_t n = uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | p[3];
  if (n > kMaxFrame) {
    announced_ = n;
    return Status::TooLarge;
  }
  if (buf_.size() - start_ - 4 < n) return Status::NeedMore;
  body = std::string_view(buf_.data() + start_ + 4, n);
  start_ += 4 + n;
  return Status::Frame;
}

namespace {

// What one step of the streaming decoder saw, as far as skipping needs it.
struct Token {
  enum Kind { Scalar, Uint, Counted, Open, Break } kind = Scalar;
  uint64_t value = 0;  // Uint: the number; Counted: the items inside
  bool map = false;
};

inline constexpr uint64_t kOpenEnded = ~uint64_t{0};
// Nesting deeper than this is given up on: no message of ours nests at all.
inline constexpr size_t kMaxSkipDepth = 10000;

Token& token(void* ctx) {
  return *static_cast<Token*>(ctx);
}
void onUint8(void* c, uint8_t v) {
  token(c) = {Token::Uint, v};
}
void onUint16(void* c, uint16_t v) {
  token(c) = {Token::Uint, v};
}
void onUint32(void* c, uint32_t v) {
  token(c) = {Token::Uint, v};
}
void onUint64(void* c, uint64_t v) {
  token(c) = {Token::Uint, v};
}
void onArray(void* c, uint64_t n) {
  token(c) = {Token::Counted, n};
}
void onMap(void* c, uint64_t n) {
  // Keys and values; a count past any frame's size just runs out of bytes.
  token(c) = {Token::Counted, n > kOpenEnded / 2 ? kOpenEnded - 1 : 2 * n, true};
}
void onTag(void* c, uint64_t) {
  token(c) = {Token::Counted, 1};
}
void onOpen(void* c) {
  token(c) = {Token::Open};
}
void onOpenMap(void* c) {
  token(c) = {Token::Open, 0, true};
}
void onBreak(void* c) {
  token(c) = {Token::Break};
}

const cbor_callbacks kScanCallbacks = [] {
  cbor_callbacks cb = cbor_empty_callbacks;
  cb.uint8 = onUint8;
  cb.uint16 = onUint16;
  cb.uint32 = onUint32;
  cb.uint64 = onUint64;
  cb.array_start = onArray;
  cb.map_start = onMap;
  cb.tag = onTag;
  cb.indef_array_start = onOpen;
  cb.indef_map_start = onOpenMap;
  cb.byte_string_start = onOpen;
  cb.string_start = onOpen;
  cb.indef_break = onBreak;
  return cb;
}();

class Scanner {
 public:
  explicit Scanner(std::string_view body)
      : p_(reinterpret_cast<cbor_data>(body.data())), end_(p_ + body.size()) {}

  // Reads one token; false on truncated or malformed input.
  bool next(Token& t) {
    t = Token{};
    const cbor_decoder_result r =
        cbor_stream_decode(p_, static_cast<size_t>(end_ - p_), &kScanCallbacks, &t);
    if (r.status != CBOR_DECODER_FINISHED) return false;
    p_ += r.read;
    return true;
  }

  // Skips the rest of the item that begins with t, nested items included.
  // Iterative, with one counter per open container: no recursion, and no
  // allocation per item.
  bool skip(Token t) {
    std::vector<uint64_t> open;  // items still due in each open container
    for (;;) {
      bool complete = true;
      if (t.kind == Token::Break) {
        if (open.empty() || open.back() != kOpenEnded) return false;
        open.pop_back();
      } else if ((t.kind == Token::Counted && t.value > 0) || t.kind == Token::Open) {
        if (open.size() == kMaxSkipDepth) return false;
        open.push_back(t.kind == Token::Open ? kOpenEnded : t.value);
        complete = false;
      }
      if (complete) {
        // A complete item counts off its container, which may complete too.
        while (!open.empty() && open.back() != kOpenEnded && --open.back() == 0) open.pop_back();
        if (open.empty()) return true;
      }
      if (!next(t)) return false;
    }
  }

 private:
  cbor_data p_;
  cbor_data end_;
};

}  // namespace

std::optional<uint32_t> findSequence(std::string_view body) {
  // A streaming scan of the top-level map: a bad frame costs no more memory
  // than its nesting depth and no more time than one pass over its bytes,
  // where loading it as a tree cost dozens of times its size.
  Scanner in(body);
  std::optional<uint32_t> seq;
  Token t;
  if (!in.next(t) || !t.map) return seq;
  const bool openEnded = t.kind == Token::Open;
  for (uint64_t i = 0; openEnded || i < t.value; i += 2) {
    Token key;
    Token value;
    if (!in.next(key) || key.kind == Token::Break) break;
    const bool isSeq = key.kind == Token::Uint && key.value == FLD_SEQ;
    if (!in.skip(key) || !in.next(value)) break;
    if (isSeq && value.kind == Token::Uint && value.value <= 0xffffffffu)
      seq = static_cast<uint32_t>(value.value);
    if (!in.skip(value)) break;
  }
  return seq;
}

}  // namespace mbus
