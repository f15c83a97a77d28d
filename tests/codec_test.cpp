#include "mbus/codec.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <malloc.h>
#include <time.h>

#include <algorithm>
#include <functional>
#include <string>

#include "mbus/reserved.hpp"
#include "protocol/fields.hpp"
#include "support/hex.hpp"
#include "support/message_print.hpp"
#include "transport/unix/frame.hpp"

using mbus::be32_id;
using mbus::bool_id;
using mbus::message;
using mbus::string_id;
using mbus::u32_id;
using testing_support::fromHex;
using testing_support::toHex;

namespace {

std::string encode(const message& m) {
  std::string out;
  mbus::encodeMessage(m, out);
  return out;
}

std::optional<std::string> decode(const std::string& bytes, message& out) {
  return mbus::decodeMessage(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size(), out);
}

message roundTrip(const message& m) {
  message back;
  auto err = decode(encode(m), back);
  EXPECT_FALSE(err) << *err;
  return back;
}

// A CBOR head, shortest form.
std::string head(unsigned major, uint64_t v) {
  std::string out(1, static_cast<char>(major << 5));
  int bytes = 0;
  if (v < 24) {
    out[0] = static_cast<char>(out[0] | v);
  } else {
    bytes = v <= 0xff ? 1 : v <= 0xffff ? 2 : v <= 0xffffffff ? 4 : 8;
    out[0] = static_cast<char>(out[0] | (bytes == 1 ? 24 : bytes == 2 ? 25 : bytes == 4 ? 26 : 27));
  }
  for (int i = bytes - 1; i >= 0; --i) out.push_back(static_cast<char>(v >> (8 * i)));
  return out;
}

std::string uint(uint64_t v) {
  return head(0, v);
}

// A map of `count` fields: ids from 16 (past the service's typed ones),
// `spread` apart, in their shortest heads, each with the one-byte value 0.
// `then` is one more entry after them.
std::string manyFields(size_t count, const std::string& then = "", uint32_t spread = 1) {
  std::string entries;
  for (uint64_t i = 0; i < count; ++i) entries += uint(16 + i * spread) + '\0';
  return head(5, count + (then.empty() ? 0 : 1)) + entries + then;
}

// How many of those fit a frame: at 1 MiB, some 190,000 with ids 1 apart.
size_t fieldsInAFrame(uint32_t spread = 1) {
  size_t bytes = 16, count = 0;  // 16: room for the map's head and one entry more
  while ((bytes += uint(16 + count * spread).size() + 1) <= mbus::kMaxMessage) ++count;
  return count;
}

// CPU seconds of the best of a few runs, after one to warm up: load from
// the rest of the machine stays out of the figure. Fewer runs when one alone
// takes long.
double bestTime(const std::function<void()>& run) {
  // Freed blocks stay with the process, so each run touches pages already
  // mapped: first touches of fresh memory cost a varying share otherwise.
  mallopt(M_MMAP_THRESHOLD, 32 << 20);
  mallopt(M_TRIM_THRESHOLD, 256 << 20);
  auto cpu = [] {
    timespec ts;
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
  };
  run();
  double best = 1e9, total = 0;
  for (int i = 0; i < 5 && total < 2; ++i) {
    const double start = cpu();
    run();
    const double t = cpu() - start;
    best = std::min(best, t);
    total += t;
  }
  return best;
}

// Work on four times as many fields, or a body four times the size, takes
// about four times as long when it is linear, sixteen when quadratic. The
// bar sits well between, clear of noise from a shared machine.
constexpr double kLinearBar = 10;

TEST(Codec, EveryTypeRoundTrips) {
  message m;
  for (uint32_t v : {0u, 23u, 24u, 255u, 256u, 65535u, 65536u, 0xffffffffu})
    m.insert<u32_id>(1000 + v % 997, v);
  m.insert<be32_id>(3, inet_addr("192.168.1.20"));
  m.insert<bool_id>(5, true);
  m.insert<bool_id>(6, false);
  m.insert<string_id>(7, std::string("\0\r\n\xff\x00z", 6));
  m.insert<string_id>(8, "");
  m.insert<string_id>(9, std::string(70000, '\0'));
  m.insert<u32_id>(0xffffffffu, 1);  // the widest field id
  m.insert<u32_id>(0, 2);
  const message back = roundTrip(m);
  EXPECT_EQ(back, m);
  EXPECT_EQ(back.get<string_id>(7).size(), 6u);
  EXPECT_EQ(back.get<be32_id>(3), inet_addr("192.168.1.20"));
}

TEST(Codec, WireFormOfEachType) {
  struct {
    message msg;
    const char* hex;
  } cases[] = {
      {[] {
         message m;
         m.insert<u32_id>(mbus::FLD_CMD, 3);
         return m;
       }(),
       "a1 1a 00 ff 00 07 03"},
      {[] {
         message m;
         m.insert<be32_id>(FLD_ADDRESS, inet_addr("127.0.0.1"));  // tag 52, network order
         return m;
       }(),
       "a1 03 d8 34 44 7f 00 00 01"},
      {[] {
         message m;
         const char loop6[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
         m.insert<mbus::ip6_id>(FLD_ADDRESS6, std::string_view(loop6, 16));  // tag 54
         return m;
       }(),
       "a1 10 d8 36 50 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 01"},
      {[] {
         message m;
         m.insert<bool_id>(FLD_SKIP_FIRST_EXPECT, true);
         m.insert<bool_id>(FLD_NO_INITIAL_SEND, false);
         return m;
       }(),
       "a2 05 f5 06 f4"},
      {[] {
         message m;
         m.insert<string_id>(FLD_PAYLOAD, std::string("a\0b", 3));  // byte string, counted
         return m;
       }(),
       "a1 0f 43 61 00 62"},
      {[] {
         message m;
         m.insert<u32_id>(FLD_TIMEOUT, 10000);
         return m;
       }(),
       "a1 01 19 27 10"},
  };
  for (auto& c : cases) {
    EXPECT_EQ(toHex(encode(c.msg)), c.hex);
    message back;
    auto err = decode(fromHex(c.hex), back);
    ASSERT_FALSE(err) << *err;
    EXPECT_EQ(back, c.msg);
  }
}

TEST(Codec, TextStringIsAcceptedAsAString) {
  message m;
  ASSERT_FALSE(decode(fromHex("a1 07 63 61 62 63"), m));
  EXPECT_EQ(m.get<string_id>(FLD_SEND1), "abc");
}

struct BadInput {
  const char* name;
  const char* hex;
  const char* error;  // the decoder's text must contain this
};

const BadInput kBadInputs[] = {
    {"Empty", "", "not CBOR"},
    {"ReservedAdditionalInfo", "1c", "not CBOR"},
    {"NotAMapInteger", "01", "not a CBOR map"},
    {"NotAMapArray", "82 01 02", "not a CBOR map"},
    {"NotAMapText", "63 61 62 63", "not a CBOR map"},
    {"IndefiniteMap", "bf 01 02 ff", "not a CBOR map of definite length"},
    {"TruncatedKey", "a2 01 02", "truncated"},
    {"TruncatedValue", "a1 01", "truncated"},
    {"TruncatedString", "a1 07 45 61 62", "truncated"},
    {"TruncatedInteger", "a1 01 1a 00 01", "truncated"},
    {"MapCountBeyondTheMessage", "bb 00 00 00 01 00 00 00 00 01 02", "map length exceeds"},
    {"IntegerWiderThan32Bits", "a1 01 1b 00 00 00 01 00 00 00 00", "integer wider than 32 bits"},
    {"KeyWiderThan32Bits", "a1 1b 00 00 00 01 00 00 00 00 01", "unsigned 32-bit field id"},
    {"NegativeKey", "a1 20 01", "unsigned 32-bit field id"},
    {"StringKey", "a1 61 61 01", "unsigned 32-bit field id"},
    {"NegativeInteger", "a1 01 20", "field 1: unsupported CBOR value"},
    {"HalfFloat", "a1 01 f9 3c 00", "field 1: unsupported CBOR value"},
    {"DoubleFloat", "a1 01 fb 3f f0 00 00 00 00 00 00", "field 1: unsupported CBOR value"},
    {"Array", "a1 01 82 01 02", "field 1: unsupported CBOR value"},
    {"NestedMap", "a1 01 a1 01 02", "field 1: unsupported CBOR value"},
    {"Null", "a1 01 f6", "field 1: unsupported CBOR value"},
    {"Undefined", "a1 01 f7", "field 1: unsupported CBOR value"},
    {"IndefiniteByteString", "a1 07 5f 41 61 ff", "field 7: unsupported CBOR value"},
    {"IndefiniteTextString", "a1 07 7f 61 61 ff", "field 7: unsupported CBOR value"},
    {"OtherTag", "a1 03 d8 37 44 7f 00 00 01", "field 3: unsupported tag"},  // 54 is IPv6
    {"AddressOfThreeBytes", "a1 03 d8 34 43 7f 00 00", "field 3: IPv4 address is not 4 bytes"},
    {"AddressAsInteger", "a1 03 d8 34 01", "field 3: IPv4 address is not 4 bytes"},
    {"WrongTypeForCommand", "a1 1a 00 ff 00 07 41 63", "field 16711687: expected u32, got string"},
    {"WrongTypeForSequence", "a1 1a 00 ff 00 04 f5", "expected u32, got bool"},
    {"WrongTypeForAddress", "a1 03 1a 7f 00 00 01", "field 3: expected be32, got u32"},
    {"WrongTypeForPayload", "a1 0f 01", "field 15: expected string, got u32"},
    {"WrongTypeForFlag", "a1 05 01", "field 5: expected bool, got u32"},
    {"Ipv6AddressOfFourBytes", "a1 10 d8 36 44 00 00 00 01",
     "field 16: IPv6 address is not 16 bytes"},
    {"Ipv6TagOnAText", "a1 10 d8 36 70 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 01",
     "field 16: IPv6 address is not 16 bytes"},
    {"Ipv4AddressForAddress6", "a1 10 d8 34 44 7f 00 00 01", "field 16: expected ip6, got be32"},
    {"Ipv6AddressForAddress", "a1 03 d8 36 50 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 01",
     "field 3: expected be32, got ip6"},
    {"DuplicateId", "a2 01 01 01 02", "field 1: duplicate"},
    {"TrailingBytes", "a1 01 01 00", "trailing bytes"},
    {"TwoMessages", "a1 01 01 a1 01 01", "trailing bytes"},
};

void PrintTo(const BadInput& b, std::ostream* os) {
  *os << b.name;
}

class CodecBadInput : public ::testing::TestWithParam<BadInput> {
 protected:
  static void SetUpTestSuite() { declareServiceFields(); }
};

TEST_P(CodecBadInput, IsRejectedWithAClearError) {
  message m;
  m.insert<u32_id>(42, 42);  // must survive a failed decode unchanged
  const message before = m;
  auto err = decode(fromHex(GetParam().hex), m);
  ASSERT_TRUE(err) << "accepted";
  EXPECT_NE(err->find(GetParam().error), std::string::npos) << "got: " << *err;
  EXPECT_EQ(m, before);
}

INSTANTIATE_TEST_SUITE_P(Codec, CodecBadInput, ::testing::ValuesIn(kBadInputs),
                         [](const auto& info) { return std::string(info.param.name); });

// The worst bodies a frame may carry for the decoder: as many fields as fit,
// accepted or refused at their very end; against a quarter as many.
TEST(Codec, DecodeTimeIsLinearInTheFieldCount) {
  const struct {
    const char* name;
    uint32_t spread;
    std::string then;
    const char* error;  // nullptr: accepted
  } cases[] = {
      {"distinct ids", 1, "", nullptr},
      {"ids 4096 apart", 4096, "", nullptr},
      {"the first id again at the end", 1, uint(16) + uint(1), "field 16: duplicate"},
      {"a wrong type at the end", 1, uint(mbus::FLD_CMD) + head(2, 0), "expected u32, got string"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const size_t n = fieldsInAFrame(c.spread);
    const std::string big = manyFields(n, c.then, c.spread);
    const std::string small = manyFields(n / 4, c.then, c.spread);
    ASSERT_LE(big.size(), mbus::kMaxMessage);
    message m;
    // Decoding, then finding every field once: both must stay linear.
    auto work = [&](const std::string& body) {
      return [&] {
        auto err = decode(body, m);
        if (c.error) {
          ASSERT_TRUE(err);
          EXPECT_NE(err->find(c.error), std::string::npos) << *err;
          return;
        }
        ASSERT_FALSE(err) << *err;
        for (const mbus::Field& f : m.fields()) ASSERT_EQ(m.find(f.id), &f);
      };
    };
    const double tSmall = bestTime(work(small)), tBig = bestTime(work(big));
    EXPECT_LT(tBig / tSmall, kLinearBar) << tSmall << " s against " << tBig << " s";
    if (!c.error) {
      EXPECT_EQ(m.fields().size(), n);
      EXPECT_TRUE(encode(m) == big);  // not printed: a megabyte
      EXPECT_TRUE(message(m) == m);
    }
  }
}

TEST(Frame, LengthPrefixIsFourBytesBigEndian) {
  message m;
  m.insert<string_id>(7, std::string(300, 'x'));
  std::string out;
  transport::appendFrame(m, out);
  const std::string body = encode(m);
  ASSERT_EQ(out.size(), body.size() + 4);
  EXPECT_EQ(toHex(out.substr(0, 4)), "00 00 01 31");  // 305 bytes
  EXPECT_EQ(out.substr(4), body);
}

TEST(Frame, ReaderSplitsFramesAcrossArbitraryChunksAndRefusesOversize) {
  std::string stream;
  for (uint32_t i = 0; i < 50; ++i) {
    message m;
    m.insert<u32_id>(mbus::FLD_SEQ, i);
    m.insert<string_id>(7, std::string(i * 37, 'a'));
    transport::appendFrame(m, stream);
  }
  transport::FrameReader reader;
  uint32_t next = 0;
  for (size_t at = 0; at < stream.size();) {
    const size_t n = std::min<size_t>(1 + at % 13, stream.size() - at);  // odd chunk sizes
    reader.append(stream.data() + at, n);
    at += n;
    std::string_view body;
    while (reader.next(body) == transport::FrameReader::Status::Frame) {
      message m;
      ASSERT_FALSE(decode(std::string(body), m));
      EXPECT_EQ(m.get<u32_id>(mbus::FLD_SEQ), next++);
    }
  }
  EXPECT_EQ(next, 50u);
  EXPECT_EQ(reader.buffered(), 0u);

  transport::FrameReader big;
  const std::string header = fromHex("00 10 00 01");  // 1 MiB + 1
  big.append(header.data(), header.size());
  std::string_view body;
  EXPECT_EQ(big.next(body), transport::FrameReader::Status::TooLarge);
  EXPECT_EQ(big.announced(), (1u << 20) + 1);
  transport::FrameReader limit;
  std::string exact = fromHex("00 10 00 00");  // exactly 1 MiB is allowed
  limit.append(exact.data(), exact.size());
  EXPECT_EQ(limit.next(body), transport::FrameReader::Status::NeedMore);
}

// A reader that took one frame of 1 MiB and then nothing more (an idle
// client) holds no more than a small one's room.
TEST(Frame, ReaderGivesALargeFramesRoomBackOnceItIsRead) {
  transport::FrameReader reader;
  message m;
  m.insert<string_id>(7, std::string(mbus::kMaxMessage - 16, 'a'));
  std::string stream;
  transport::appendFrame(m, stream);
  for (size_t at = 0; at < stream.size(); at += 65536)
    reader.append(stream.data() + at, std::min<size_t>(65536, stream.size() - at));
  EXPECT_GT(reader.room(), mbus::kMaxMessage - 16);
  std::string_view body;
  ASSERT_EQ(reader.next(body), transport::FrameReader::Status::Frame);
  EXPECT_EQ(body.size(), stream.size() - 4);
  EXPECT_EQ(reader.next(body), transport::FrameReader::Status::NeedMore);
  EXPECT_LE(reader.room(), 65536u);
}

TEST(Frame, SequenceIsFoundInAMessageThatFailsToDecode) {
  // Wrong type for the command, but a readable FLD_SEQ: the error reply can
  // still be correlated.
  EXPECT_EQ(mbus::findSequence(fromHex("a2 1a 00 ff 00 07 41 63 1a 00 ff 00 04 18 2a")), 42u);
  EXPECT_EQ(mbus::findSequence(fromHex("a1 1a 00 ff 00 07 01")), std::nullopt);
  EXPECT_EQ(mbus::findSequence(fromHex("ff ff ff")), std::nullopt);
  EXPECT_EQ(mbus::findSequence(fromHex("a1 1a 00 ff 00 04 61 31")), std::nullopt);
}

TEST(Frame, SequenceIsFoundPastValuesOfAnyShape) {
  const std::string seq42 = fromHex("1a 00 ff 00 04 18 2a");  // FLD_SEQ: 42
  // {1: <value>, FLD_SEQ: 42}
  auto withValue = [&](const std::string& value) { return fromHex("a2 01") + value + seq42; };
  std::string deep(5000, '\x81');  // arrays nested 5000 deep, then 0
  deep.push_back('\0');
  std::string wide = fromHex("9a 00 01 86 a0");  // an array of 100,000 zeros
  wide.append(100000, '\0');
  const struct {
    const char* name;
    std::string body;
    std::optional<uint32_t> seq;
  } cases[] = {
      {"deeply nested value", withValue(deep), 42u},
      {"wide array value", withValue(wide), 42u},
      {"tagged map value", withValue(fromHex("c1 a1 01 02")), 42u},
      {"open-ended string value", withValue(fromHex("5f 41 61 40 ff")), 42u},
      {"open-ended map", fromHex("bf 01 9f 01 ff") + seq42 + fromHex("ff"), 42u},
      {"last of two wins", fromHex("a2 1a 00 ff 00 04 01") + seq42, 42u},
      {"cut after the sequence", fromHex("a3") + seq42 + fromHex("01 5a ff ff"), 42u},
      {"malformed before the sequence", fromHex("a2 01 ff") + seq42, std::nullopt},
      {"break in a counted array", withValue(fromHex("82 01 ff")), std::nullopt},
      {"nesting past any message", withValue(std::string(20000, '\x81') + '\0'), std::nullopt},
      {"an array, not a map", fromHex("81") + seq42, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(mbus::findSequence(c.body), c.seq) << c.name;
}

// The worst bodies for the sequence scanner: values of every odd shape, to
// be read past up to a FLD_SEQ at the very end.
TEST(Frame, SequenceScanTimeIsLinearInTheBodySize) {
  const std::string seq42 = uint(mbus::FLD_SEQ) + uint(42);
  // A map of key 1, 2, 3... to copies of value until about size bytes.
  auto mapOf = [&](const std::string& value) {
    return [&, value](size_t size) {
      std::string entries;
      uint64_t count = 0;
      while (entries.size() + value.size() + 16 < size) entries += uint(++count) + value;
      return head(5, count + 1) + entries + seq42;
    };
  };
  std::string deepArray(5000, '\x81');  // arrays nested 5000 deep, then 0
  deepArray.push_back('\0');
  std::string deepMap;  // {0: {0: ... {0: 0}}}, 3000 deep
  for (int i = 0; i < 3000; ++i) deepMap += std::string("\xa1\0", 2);
  deepMap.push_back('\0');
  std::string chunks = "\x5f";  // an open-ended byte string of 4000 one-byte chunks
  for (int i = 0; i < 4000; ++i) chunks += "\x41x";
  chunks += "\xff";
  const std::string tags = std::string(5000, '\xc1') + '\0';  // 5000 tags on a 0
  const struct {
    const char* name;
    std::function<std::string(size_t)> body;
    std::optional<uint32_t> seq;
  } cases[] = {
      {"values nested 5000 deep", mapOf(deepArray), 42u},
      {"maps nested 3000 deep", mapOf(deepMap), 42u},
      {"open-ended strings of one-byte chunks", mapOf(chunks), 42u},
      {"tag chains", mapOf(tags), 42u},
      {"one-byte values", mapOf(std::string(1, '\x20')), 42u},  // -1
      {"one value nested past any message",
       [](size_t size) { return fromHex("a2 01") + std::string(size - 16, '\x81') + '\0'; },
       std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string big = c.body(mbus::kMaxMessage), small = c.body(mbus::kMaxMessage / 4);
    ASSERT_LE(big.size(), mbus::kMaxMessage);
    // These are frames the decoder refuses at their first value.
    message m;
    EXPECT_TRUE(decode(big, m));
    std::optional<uint32_t> found;
    const double tSmall = bestTime([&] { found = mbus::findSequence(small); });
    EXPECT_EQ(found, c.seq);
    const double tBig = bestTime([&] { found = mbus::findSequence(big); });
    EXPECT_EQ(found, c.seq);
    EXPECT_LT(tBig / tSmall, kLinearBar) << tSmall << " s against " << tBig << " s";
  }
}

}  // namespace
