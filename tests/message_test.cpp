#include "mbus/message.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <new>
#include <random>
#include <string>
#include <vector>

#include "mbus/codec.hpp"
#include "mbus/errors.hpp"
#include "mbus/reserved.hpp"
#include "protocol/fields.hpp"
#include "support/message_print.hpp"

// What this program takes from the heap: blocks handed out so far, and the
// bytes and blocks still held. The size asked for sits in a header in front
// of each block, so the count is exact whatever allocator lies below.
namespace {
struct Heap {
  size_t allocations = 0;
  size_t bytes = 0;
  size_t blocks = 0;
} heap;
constexpr size_t kHeader = 16;  // keeps the block aligned for any type
#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define SANITIZED_BUILD 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__) || defined(SANITIZED_BUILD)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif
}  // namespace

void* operator new(size_t n) {
  auto* p = static_cast<unsigned char*>(std::malloc(n + kHeader));
  if (!p) throw std::bad_alloc();
  *reinterpret_cast<size_t*>(p) = n;
  ++heap.allocations;
  heap.bytes += n;
  ++heap.blocks;
  return p + kHeader;
}
void operator delete(void* q) noexcept {
  if (!q) return;
  unsigned char* p = static_cast<unsigned char*>(q) - kHeader;
  heap.bytes -= *reinterpret_cast<size_t*>(p);
  --heap.blocks;
  std::free(p);
}
void* operator new[](size_t n) {
  return operator new(n);
}
void operator delete[](void* q) noexcept {
  operator delete(q);
}
void operator delete(void* q, size_t) noexcept {
  operator delete(q);
}
void operator delete[](void* q, size_t) noexcept {
  operator delete(q);
}

using mbus::be32_id;
using mbus::bool_id;
using mbus::FieldType;
using mbus::message;
using mbus::string_id;
using mbus::u32_id;

namespace {

TEST(Message, TypedAccessorsReturnWhatWasInserted) {
  message m;
  m.insert<u32_id>(1, 0xffffffffu);
  m.insert<be32_id>(3, 0x0100007f);
  m.insert<bool_id>(5, true);
  m.insert<string_id>(7, std::string("a\0b", 3));
  EXPECT_EQ(m.get<u32_id>(1), 0xffffffffu);
  EXPECT_EQ(m.get<be32_id>(3), 0x0100007fu);
  EXPECT_TRUE(m.get<bool_id>(5));
  EXPECT_EQ(m.get<string_id>(7), std::string("a\0b", 3));
  EXPECT_EQ(m.fields().size(), 4u);
}

TEST(Message, AbsentFieldsYieldZeroFalseEmptyOrTheDefault) {
  const message m;
  EXPECT_EQ(m.get<u32_id>(1), 0u);
  EXPECT_EQ(m.get<be32_id>(3), 0u);
  EXPECT_FALSE(m.get<bool_id>(5));
  EXPECT_EQ(m.get<string_id>(7), "");
  EXPECT_EQ(m.get<u32_id>(1, 10000), 10000u);
  EXPECT_TRUE(m.get<bool_id>(5, true));
  EXPECT_EQ(m.get<string_id>(7, "x"), "x");
  EXPECT_FALSE(m.has(1));
}

TEST(Message, WrongTypeAccessYieldsTheDefault) {
  message m;
  m.insert<string_id>(1, "10");
  m.insert<u32_id>(2, 1);
  m.insert<be32_id>(3, 7);
  EXPECT_EQ(m.get<u32_id>(1, 42), 42u);
  EXPECT_FALSE(m.get<bool_id>(2));
  EXPECT_EQ(m.get<string_id>(2), "");
  EXPECT_EQ(m.get<u32_id>(3), 0u);  // be32 and u32 are distinct types
  EXPECT_EQ(m.get<be32_id>(2), 0u);
}

TEST(Message, InsertReplacesWhateverTheTypeAndEraseRemoves) {
  message m;
  m.insert<u32_id>(1, 5);
  m.insert<u32_id>(1, 6);
  EXPECT_EQ(m.get<u32_id>(1), 6u);
  m.insert<string_id>(1, "now a string");
  EXPECT_EQ(m.get<u32_id>(1), 0u);
  EXPECT_EQ(m.get<string_id>(1), "now a string");
  m.insert<bool_id>(1, false);
  EXPECT_EQ(m.get<string_id>(1), "");
  EXPECT_TRUE(m.has(1));
  EXPECT_EQ(m.fields().size(), 1u);
  m.erase(1);
  EXPECT_TRUE(m.empty());
}

TEST(Message, CopiesAreIndependentAndCompareByContent) {
  message a;
  a.insert<u32_id>(1, 1);
  a.insert<string_id>(2, "x");
  message b = a;
  EXPECT_EQ(a, b);
  b.insert<string_id>(2, "y");
  EXPECT_EQ(a.get<string_id>(2), "x");
  EXPECT_FALSE(a == b);
  message c;  // same fields, other order
  c.insert<string_id>(2, "x");
  c.insert<u32_id>(1, 1);
  EXPECT_EQ(a, c);
}

TEST(Errors, ReplyBuildersAndSystemCallText) {
  const message e = mbus::errorMsg(mbus::ERR_TIMEOUT, "timeout");
  EXPECT_EQ(e.get<u32_id>(mbus::FLD_STATUS), mbus::STATUS_ERROR);
  EXPECT_EQ(e.get<u32_id>(mbus::FLD_ERR_CODE), 0xfe000du);
  EXPECT_EQ(e.get<string_id>(mbus::FLD_ERR_TEXT), "timeout");
  EXPECT_EQ(e.fields().size(), 3u);
  const message f = mbus::failedMsg("connection closed");
  EXPECT_EQ(f.get<u32_id>(mbus::FLD_STATUS), mbus::STATUS_FAILED);
  EXPECT_EQ(f.get<string_id>(mbus::FLD_ERR_TEXT), "connection closed");
  EXPECT_EQ(f.fields().size(), 2u);
  EXPECT_EQ(mbus::sysctlErrorStr("connect", ECONNREFUSED), "connect: Connection refused");
  EXPECT_EQ(mbus::sysctlErrorStr("recv", ECONNRESET), "recv: Connection reset by peer");
}

// A message against a plain map of what it should hold, through a long
// fixed-seed run of inserts, replacements, erases, copies and moves: small
// and large, inline and on the heap, scanned and indexed.
TEST(Message, MatchesAPlainMapThroughMixedChanges) {
  struct Value {
    FieldType type;
    uint32_t num;
    std::string str;
  };
  std::map<uint32_t, Value> model;
  std::vector<uint32_t> order;  // ids in field order
  message m;
  std::mt19937 rng(20240611);
  auto pick = [&](size_t n) { return static_cast<uint32_t>(rng() % n); };
  auto text = [&] {
    static const size_t lengths[] = {0, 1, 7, 15, 16, 17, 40, 150, 3000};
    std::string s(lengths[pick(std::size(lengths))], '\0');
    for (char& c : s) c = static_cast<char>(pick(256));
    return s;
  };
  auto record = [&](uint32_t id, Value v) {
    if (!model.count(id)) order.push_back(id);
    model[id] = std::move(v);
  };
  auto forget = [&](uint32_t id) {
    model.erase(id);
    std::erase(order, id);
  };
  auto matches = [&] {
    const auto& fields = m.fields();
    if (fields.size() != order.size()) return false;
    for (size_t i = 0; i < fields.size(); ++i) {
      const mbus::Field& f = fields[i];
      const Value& v = model.at(order[i]);
      if (f.id != order[i] || f.type != v.type || f.num != v.num || f.str != v.str) return false;
      if (m.find(f.id) != &f) return false;
    }
    return true;
  };
  for (int step = 0; step < 30000; ++step) {
    // Phases of a dozen ids, where fields are mostly replaced, and of
    // hundreds, where the message grows past the scan limit.
    const uint32_t id = pick((step / 3000) % 2 ? 400 : 12);
    switch (pick(12)) {
      case 0:
      case 1: {
        const uint32_t v = static_cast<uint32_t>(rng());
        m.insert<u32_id>(id, v);
        record(id, {FieldType::U32, v, ""});
        break;
      }
      case 2: {
        const uint32_t v = static_cast<uint32_t>(rng());
        m.insert<be32_id>(id, v);
        record(id, {FieldType::Be32, v, ""});
        break;
      }
      case 3: {
        const bool v = pick(2);
        m.insert<bool_id>(id, v);
        record(id, {FieldType::Bool, v, ""});
        break;
      }
      case 4:
      case 5: {
        const std::string v = text();
        m.insert<string_id>(id, v);
        record(id, {FieldType::String, 0, v});
        break;
      }
      case 6:  // the bytes of one of its own fields, maybe the same one
        for (uint32_t from : order) {
          const mbus::Field* f = m.find(from);
          if (f->type != FieldType::String) continue;
          const std::string v(f->str);
          m.insert<string_id>(id, f->str);
          record(id, {FieldType::String, 0, v});
          break;
        }
        break;
      case 7:
        if (!order.empty()) {
          const uint32_t gone = order[pick(order.size())];
          m.erase(gone);
          forget(gone);
        }
        m.erase(1000);  // never there
        break;
      case 8: {
        message copy(m);
        if (pick(2)) {
          m = copy;
        } else {
          m = message();
          m = std::move(copy);
        }
        break;
      }
      case 9: {
        message moved(std::move(m));
        EXPECT_TRUE(m.empty());
        m = std::move(moved);
        break;
      }
      case 10: {
        const message& self = m;
        m = self;
        break;
      }
      case 11:
        if (pick(40) == 0) {
          m = message();
          model.clear();
          order.clear();
        }
        break;
    }
    ASSERT_EQ(m.fields().size(), order.size()) << "step " << step;
    if (step % 50 == 0) {
      ASSERT_TRUE(matches()) << "step " << step;
    }
  }
  ASSERT_TRUE(matches());
}

// Commands and replies of a handful of fields and a short text: decoded,
// built and moved with no call to the allocator, once blocks freed before
// are at hand. A copy, kept longer as a rule, takes one block of exactly
// what it holds.
TEST(Message, TypicalMessagesReuseFreedBlocks) {
  message command;
  command.insert<u32_id>(mbus::FLD_CMD, CMD_NETBIOS_LOOKUP);
  command.insert<u32_id>(mbus::FLD_SEQ, 70000);
  command.insert<be32_id>(FLD_ADDRESS, 0x0100007f);
  command.insert<u32_id>(FLD_TIMEOUT, 2000);
  std::string wire;
  mbus::encodeMessage(command, wire);
  auto cycle = [&] {
    message decoded;
    EXPECT_FALSE(
        mbus::decodeMessage(reinterpret_cast<const uint8_t*>(wire.data()), wire.size(), decoded));
    EXPECT_TRUE(decoded == command);
    message reply = mbus::errorMsg(mbus::ERR_UNKNOWN_COMMAND, "unknown command");
    reply.insert<u32_id>(mbus::FLD_SEQ, 70000);
    message moved = std::move(reply);
    EXPECT_EQ(moved.fields().size(), 4u);
    message named;
    named.insert<string_id>(FLD_NAME, "FILESERVER");
    named.insert<string_id>(FLD_GROUP_NAME, "WORKGROUP");
    named.insert<u32_id>(FLD_ELAPSED, 12);
    named.insert<u32_id>(mbus::FLD_STATUS, mbus::STATUS_OK);
    named.insert<u32_id>(mbus::FLD_SEQ, 70000);
  };
  cycle();  // what it frees is kept for the next
  const size_t before = heap.allocations;
  for (int i = 0; i < 100; ++i) cycle();
  // Under AddressSanitizer no block is kept: one for each of the three.
  EXPECT_EQ(heap.allocations - before, kSanitized ? 300u : 0u);

  const Heap held = heap;
  const message copy = command;
  EXPECT_EQ(heap.blocks - held.blocks, 1u);
  EXPECT_EQ(heap.bytes - held.bytes, 4 * sizeof(mbus::Field));
  EXPECT_EQ(sizeof(message), 48u);  // all an empty one costs
}

// A copy, and a decoded message too large for a pooled block, hold one
// block: exactly their fields and the string bytes those hold, however the
// original was built.
TEST(Message, CopiesAndDecodedMessagesHoldOneExactBlock) {
  auto padded = [](size_t pad) {
    message m;
    m.insert<u32_id>(mbus::FLD_CMD, CMD_NETBIOS_LOOKUP);
    m.insert<u32_id>(mbus::FLD_SEQ, 1);
    m.insert<be32_id>(FLD_ADDRESS, 0x0100007f);
    m.insert<string_id>(100, std::string(pad, 'p'));
    return m;
  };
  auto rewritten = [] {
    message m;  // strings replaced by longer ones leave their old bytes behind
    for (int round = 0; round < 20; ++round)
      for (uint32_t id = 0; id < 6; ++id) m.insert<string_id>(id, std::string(round * 10, 'a'));
    m.erase(3);
    return m;
  };
  auto many = [] {
    message m;
    for (uint32_t id = 0; id < 12; ++id) m.insert<string_id>(id, std::string(id * 3, 'x'));
    return m;
  };
  const struct {
    const char* name;
    message original;
  } cases[] = {
      {"a lookup padded with 600 bytes", padded(600)},
      {"a lookup padded with 64 KiB", padded(65536)},
      {"strings rewritten many times, one erased", rewritten()},
      {"a dozen strings", many()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    size_t need = c.original.fields().size() * sizeof(mbus::Field);
    for (const mbus::Field& f : c.original.fields()) need += f.str.size();
    std::string wire;
    mbus::encodeMessage(c.original, wire);
    const Heap before = heap;
    message copy = c.original;
    EXPECT_EQ(heap.blocks - before.blocks, 1u);
    EXPECT_EQ(heap.bytes - before.bytes, need);
    message decoded;
    ASSERT_FALSE(
        mbus::decodeMessage(reinterpret_cast<const uint8_t*>(wire.data()), wire.size(), decoded));
    EXPECT_EQ(heap.blocks - before.blocks, 2u);
    EXPECT_EQ(heap.bytes - before.bytes, 2 * need);
    EXPECT_TRUE(copy == c.original && decoded == c.original);
  }
}

TEST(Message, BuildingFieldByFieldTakesFewBlocks) {
  const size_t before = heap.allocations;
  message m;
  for (uint32_t id = 0; id < 10000; ++id) {
    m.insert<u32_id>(id, id);
    if (id % 10 == 0) m.insert<string_id>(100000 + id, "some text");
  }
  // Each move to a larger block is half as large again, and the index doubles.
  EXPECT_LT(heap.allocations - before, 60u);
  EXPECT_EQ(m.fields().size(), 11000u);
  for (uint32_t id = 0; id < 10000; ++id) {
    ASSERT_EQ(m.get<u32_id>(id), id);
    ASSERT_EQ(m.get<string_id>(100000 + id), id % 10 == 0 ? "some text" : "") << id;
  }
}

// What a received request costs while it is in flight, as the request
// object keeps it: its own message object, copied from the decoded one.
// For a lookup padded with a large string that is at most twice the frame.
TEST(Message, PaddedRequestsInFlightCostAtMostTwiceTheirWireSize) {
  // What glibc adds to a block at most: a size word and rounding to 16.
  constexpr size_t kBlockOverhead = 24;
  for (const size_t pad : {512u, 4096u, 65536u, (1u << 20) - 64}) {
    SCOPED_TRACE("padded with " + std::to_string(pad) + " bytes");
    const size_t n = std::clamp<size_t>((8u << 20) / pad, 4, 1000);
    std::vector<std::string> frames(n);
    size_t wire = 0;
    for (size_t i = 0; i < n; ++i) {
      message m;
      m.insert<u32_id>(mbus::FLD_CMD, CMD_NETBIOS_LOOKUP);
      m.insert<u32_id>(mbus::FLD_SEQ, static_cast<uint32_t>(70000 + i));
      m.insert<be32_id>(FLD_ADDRESS, 0x0100007f);
      m.insert<u32_id>(FLD_TIMEOUT, 60000);
      m.insert<string_id>(100, std::string(pad, 'p'));
      mbus::encodeMessage(m, frames[i]);
      wire += 4 + frames[i].size();  // with the length in front
    }
    for (const bool copied : {true, false}) {
      SCOPED_TRACE(copied ? "kept as a copy" : "kept as decoded");
      std::vector<message> kept(n);
      const Heap before = heap;
      for (size_t i = 0; i < n; ++i) {
        message decoded;
        ASSERT_FALSE(mbus::decodeMessage(reinterpret_cast<const uint8_t*>(frames[i].data()),
                                         frames[i].size(), decoded));
        if (copied)
          kept[i] = decoded;
        else
          kept[i] = std::move(decoded);
      }
      const size_t cost = n * sizeof(message) + (heap.bytes - before.bytes) +
                          (heap.blocks - before.blocks) * kBlockOverhead;
      EXPECT_LE(cost, 2 * wire) << cost << " bytes for " << wire << " on the wire";
    }
  }
}

}  // namespace
