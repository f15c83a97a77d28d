#include "mbus/message.hpp"

#include <gtest/gtest.h>

#include "mbus/errors.hpp"
#include "mbus/reserved.hpp"
#include "support/message_print.hpp"

using mbus::be32_id;
using mbus::bool_id;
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

}  // namespace
