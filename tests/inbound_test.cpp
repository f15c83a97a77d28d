// The inbound road takes a message as bytes (a transport) or as a message
// made in this process (the client in-process, /probe): both pass the same
// checks and get the same answers.
#include "transport/inbound.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "mbus/codec.hpp"
#include "mbus/errors.hpp"
#include "mbus/looper.hpp"
#include "mbus/reserved.hpp"
#include "protocol/fields.hpp"

namespace {

using mbus::message;

class Collect : public mbus::ReplyRoute {
 public:
  void deliver(const message&, message&& reply) override { replies.push_back(std::move(reply)); }
  uint32_t permissions() const override { return mbus::ALL_PERMISSIONS; }
  std::vector<message> replies;
};

struct Case {
  const char* name;
  message msg;
  std::string text;  // the error text both roads answer
};

message withSeq(message m, uint32_t seq) {
  m.insert<mbus::u32_id>(mbus::FLD_SEQ, seq);
  return m;
}

std::vector<Case> cases() {
  std::vector<Case> out;
  {
    message m;
    m.insert<mbus::u32_id>(FLD_TIMEOUT, 10);
    out.push_back({"no command", withSeq(std::move(m), 7), "bad message: missing command field"});
  }
  {
    message m;
    m.insert<mbus::u32_id>(FLD_CMD, CMD_TCP_PROBE);
    m.insert<mbus::string_id>(FLD_TIMEOUT, "10");
    out.push_back(
        {"wrong type", withSeq(std::move(m), 8), "bad message: field 1: expected u32, got string"});
  }
  {
    message m;
    m.insert<mbus::u32_id>(FLD_CMD, CMD_TCP_PROBE);
    m.insert<mbus::be32_id>(FLD_ADDRESS, 0x0100007f);
    m.insert<mbus::ip6_id>(FLD_ADDRESS6, std::string(16, '\1'));
    out.push_back({"both targets", withSeq(std::move(m), 9),
                   "bad message: fields 3 and 16 exclude each other"});
  }
  {
    message m;
    m.insert<mbus::u32_id>(FLD_CMD, CMD_TCP_PROBE);
    m.insert<mbus::string_id>(FLD_SEND1, std::string(mbus::kMaxMessage, 'x'));
    message s = withSeq(std::move(m), 10);
    std::string body;
    mbus::encodeMessage(s, body);
    out.push_back(
        {"too large", std::move(s),
         "bad message: message of " + std::to_string(body.size()) + " bytes exceeds 1048576"});
  }
  {
    message m;
    m.insert<mbus::u32_id>(FLD_CMD, 99);
    out.push_back({"unknown command", withSeq(std::move(m), 11), "unknown command"});
  }
  return out;
}

class Inbound : public ::testing::Test {
 protected:
  void SetUp() override { declareServiceFields(); }
  mbus::Looper looper{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
};

TEST_F(Inbound, BytesAndMessagesPassTheSameChecksWithTheSameAnswers) {
  for (Case& c : cases()) {
    SCOPED_TRACE(c.name);
    auto fromBytes = std::make_shared<Collect>();
    auto fromMessage = std::make_shared<Collect>();
    std::string body;
    mbus::encodeMessage(c.msg, body);
    transport::receiveMessage(looper, std::string_view(body),
                              transport::Sender{fromBytes, false, "test", {}});
    transport::receiveMessage(looper, c.msg, transport::Sender{fromMessage, false, "test", {}});
    ASSERT_EQ(fromBytes->replies.size(), 1u);
    ASSERT_EQ(fromMessage->replies.size(), 1u);
    for (const message* r : {&fromBytes->replies[0], &fromMessage->replies[0]}) {
      EXPECT_EQ(r->get<mbus::u32_id>(mbus::FLD_STATUS), mbus::STATUS_ERROR);
      EXPECT_EQ(r->get<mbus::string_id>(mbus::FLD_ERR_TEXT), c.text);
    }
    // A message's FLD_SEQ is at hand; bytes past the size bound are not
    // scanned for it.
    const uint32_t seq = c.msg.get<mbus::u32_id>(mbus::FLD_SEQ);
    EXPECT_EQ(fromMessage->replies[0].get<mbus::u32_id>(mbus::FLD_SEQ), seq);
    EXPECT_EQ(fromBytes->replies[0].has(mbus::FLD_SEQ), body.size() <= mbus::kMaxMessage);
    if (body.size() <= mbus::kMaxMessage) {
      EXPECT_EQ(fromBytes->replies[0].get<mbus::u32_id>(mbus::FLD_SEQ), seq);
    }
  }
}

TEST(EncodedSize, IsTheLengthOfTheEncoding) {
  message m;
  m.insert<mbus::u32_id>(FLD_CMD, 1);
  for (uint32_t v : {0u, 23u, 24u, 255u, 256u, 65535u, 65536u, 0xffffffffu})
    m.insert<mbus::u32_id>(1000 + v % 1000 + (v > 65536 ? 7 : 0), v);
  m.insert<mbus::u32_id>(0xff0004, 3);
  m.insert<mbus::be32_id>(FLD_ADDRESS, 0x0100007f);
  m.insert<mbus::ip6_id>(FLD_ADDRESS6, std::string(16, '\0'));
  m.insert<mbus::bool_id>(FLD_SKIP_FIRST_EXPECT, true);
  for (size_t n : {0, 23, 24, 300, 70000}) m.insert<mbus::string_id>(2000 + n, std::string(n, 'a'));
  std::string body;
  mbus::encodeMessage(m, body);
  EXPECT_EQ(mbus::encodedSize(m), body.size());
  EXPECT_EQ(mbus::encodedSize(message()), 1u);
}

}  // namespace
