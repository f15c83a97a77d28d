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

// Stores every reply routed to it, in arrival order, and grants all permissions, so a test can
// count the replies and read their fields once receiveMessage returns.
class Collect : public mbus::ReplyRoute {
 public:
  void deliver(const message&, message&& reply) override { replies.push_back(std::move(reply)); }
  uint32_t permissions() const override { return mbus::ALL_PERMISSIONS; }
  std::vector<message> replies;
};

struct Case {
  const char* name;
  message msg;
  // Compared in full against FLD_ERR_TEXT of the reply from each road, so any change to an error's
  // wording must be made here too.
  std::string text;  // the error text both roads answer
};

// Adds a sequence number so a test can check that a reply carries the request's FLD_SEQ back.
message withSeq(message m, uint32_t seq) {
  m.insert<mbus::u32_id>(mbus::FLD_SEQ, seq);
  return m;
}

// Builds one case per check: a missing command, a wrongly typed field, two target fields that
// exclude each other, an oversized message and an unknown command; each expected text names the
// failing check.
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
    // The send field alone is kMaxMessage bytes, so the encoding is larger still; the expected
    // text is built from the real encoded size, so it holds whatever the codec's overhead is.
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
  // Runs before each test so both roads check against the service's field declarations.
  void SetUp() override { declareServiceFields(); }
  mbus::Looper looper{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
};

// Each case goes in twice, encoded to bytes and as the message itself, each road with its own
// Collect; each road must answer exactly once, with STATUS_ERROR and the case's text.
TEST_F(Inbound, BytesAndMessagesPassTheSameChecksWithTheSameAnswers) {
  for (Case& c : cases()) {
    SCOPED_TRACE(c.name);
    auto fromBytes = std::make_shared<Collect>();
    auto fromMessage = std::make_shared<Collect>();
    std::string body;
    mbus::encodeMessage(c.msg, body);
    transport::receiveMessage(looper, std::string_view(body),
                              transport::Sender{fromBytes, false, "test", {}, {}});
    transport::receiveMessage(looper, c.msg, transport::Sender{fromMessage, false, "test", {}, {}});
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
    // Only the oversized case is past the bound, so it is the one case whose byte-road reply lacks
    // FLD_SEQ.
    EXPECT_EQ(fromBytes->replies[0].has(mbus::FLD_SEQ), body.size() <= mbus::kMaxMessage);
    if (body.size() <= mbus::kMaxMessage) {
      EXPECT_EQ(fromBytes->replies[0].get<mbus::u32_id>(mbus::FLD_SEQ), seq);
    }
  }
}

// The u32 values sit on both sides of several size boundaries, and the string lengths do too, so
// encodedSize must agree with encodeMessage's byte count at each width; e.g. 65535 and 65536 go to
// fields 1535 and 1536.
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
  // Even an empty message encodes to one byte.
  EXPECT_EQ(mbus::encodedSize(message()), 1u);
}

}  // namespace

namespace {

// Keeps every command it gets unanswered, until told to answer.
class Holding : public mbus::Looper {
 public:
  Holding() : mbus::Looper(0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0) {}
  // Keeps each command unanswered, so the request stays in flight and keeps its admission room.
  void handleCmd(const mbus::message& msg, unsigned) override { held.push_back(msg); }
  void answerAll() {
    for (const mbus::message& m : held) replyMessage(m, mbus::message());
    held.clear();
  }
  // Removing an entry without replying, as held.clear() does, also ends that request; the test at
  // the end of the busy test checks that its room comes back.
  std::vector<mbus::message> held;
};

// A TCP probe with a sequence number and, when sendBytes is non-zero, a FLD_SEND1 payload of that
// many bytes.
mbus::message probe(uint32_t seq, size_t sendBytes = 0) {
  mbus::message m;
  m.insert<mbus::u32_id>(FLD_CMD, CMD_TCP_PROBE);
  m.insert<mbus::u32_id>(mbus::FLD_SEQ, seq);
  if (sendBytes) m.insert<mbus::string_id>(FLD_SEND1, std::string(sendBytes, 'x'));
  return m;
}

TEST(Admission, LimitsPerSenderAndInAll) {
  struct Row {
    const char* name;
    // The three values are the service's request limit, its byte limit and the divisor that gives
    // each sender its share of both.
    mbus::Admission::Limits limits;
    size_t cost;
    size_t admittedFromOne;  // before the first sender is refused
    const char* why;
  };
  // Row one: 8 requests / 2 gives 4 per sender. Row two: 1000 bytes / 2 gives 500, so five of cost
  // 100. Row three: divisor 1 makes the share the whole 3, so the refusal names the sender's
  // share.
  const Row rows[] = {
      {"requests, sender share",
       {8, 1 << 20, 2},
       10,
       4,
       "requests in flight: this sender's share (4) is used up"},
      {"bytes, sender share",
       {100, 1000, 2},
       100,
       5,
       "request memory: this sender's share (500 bytes) is used up"},
      {"requests in all",
       {3, 1 << 20, 1},
       10,
       3,
       "requests in flight: this sender's share (3) is used up"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    mbus::Admission a(row.limits);
    mbus::SenderShare one, two;
    std::string why;
    size_t n = 0;
    while (a.admit(one, row.cost, why)) ++n;
    EXPECT_EQ(n, row.admittedFromOne);
    EXPECT_EQ(why, row.why);
    // Another sender still has room, unless the whole is used up.
    EXPECT_EQ(a.admit(two, row.cost, why), row.limits.senderDivisor > 1);
    // Releasing each admitted request with its own cost brings both counters back to zero, and the
    // sender is admitted again.
    for (size_t i = 0; i < n; ++i) a.release(one, row.cost);
    EXPECT_EQ(one.requests, 0u);
    EXPECT_EQ(one.bytes, 0u);
    EXPECT_TRUE(a.admit(one, row.cost, why));
  }
  // The whole, shared by many senders.
  mbus::Admission a({4, 1 << 20, 2});
  mbus::SenderShare s[3];
  std::string why;
  EXPECT_TRUE(a.admit(s[0], 1, why) && a.admit(s[0], 1, why));
  EXPECT_TRUE(a.admit(s[1], 1, why) && a.admit(s[1], 1, why));
  EXPECT_FALSE(a.admit(s[2], 1, why));
  EXPECT_EQ(why, "requests in flight: the service's 4 are used up");
}

TEST(Admission, ASenderOverItsShareIsRefusedBusyAndAnotherIsServed) {
  Holding looper;
  declareServiceFields();
  // A share of 4 / 2 = 2 requests: the greedy sender's third probe (seq 3) is refused, and the
  // other sender's probe is still taken.
  looper.admission()->setLimits({4, 1 << 20, 2});
  auto greedy = std::make_shared<mbus::SenderShare>();
  auto other = std::make_shared<mbus::SenderShare>();
  auto greedyReplies = std::make_shared<Collect>();
  auto otherReplies = std::make_shared<Collect>();
  for (uint32_t seq = 1; seq <= 3; ++seq)
    transport::receiveMessage(looper, probe(seq),
                              transport::Sender{greedyReplies, false, "test", {}, greedy});
  transport::receiveMessage(looper, probe(9),
                            transport::Sender{otherReplies, false, "test", {}, other});
  ASSERT_EQ(looper.held.size(), 3u);  // two of the greedy sender's, the other's
  ASSERT_EQ(greedyReplies->replies.size(), 1u);
  const mbus::message& busy = greedyReplies->replies[0];
  EXPECT_EQ(busy.get<mbus::u32_id>(mbus::FLD_ERR_CODE), mbus::ERR_BUSY);
  EXPECT_EQ(busy.get<mbus::string_id>(mbus::FLD_ERR_TEXT),
            "busy: requests in flight: this sender's share (2) is used up");
  // A refusal carries the refused request's sequence number back to its sender.
  EXPECT_EQ(busy.get<mbus::u32_id>(mbus::FLD_SEQ), 3u);
  EXPECT_EQ(looper.admission()->requests(), 3u);
  // Replies give the room back.
  looper.answerAll();
  EXPECT_EQ(looper.admission()->requests(), 0u);
  EXPECT_EQ(looper.admission()->bytes(), 0u);
  EXPECT_EQ(greedy->requests, 0u);
  transport::receiveMessage(looper, probe(4),
                            transport::Sender{greedyReplies, false, "test", {}, greedy});
  EXPECT_EQ(looper.held.size(), 1u);
  // A request that ends without a reply gives its room back too.
  looper.held.clear();
  EXPECT_EQ(looper.admission()->requests(), 0u);
}

TEST(Admission, MemoryIsCountedAndUnknownFieldsAreNotKept) {
  Holding looper;
  declareServiceFields();
  // A 6 MiB limit split by 2 gives each sender 3145728 bytes, the figure in the refusal texts
  // below.
  looper.admission()->setLimits({100, 6 << 20, 2});
  auto sender = std::make_shared<mbus::SenderShare>();
  auto replies = std::make_shared<Collect>();
  mbus::message m = probe(1, 100000);
  // These 10000 fields are not declared; only command, sequence and send are kept, and the byte
  // count stays near 3 × 100000.
  for (uint32_t id = 5000; id < 5000 + 10000; ++id) m.insert<mbus::u32_id>(id, id);
  transport::receiveMessage(looper, m, transport::Sender{replies, false, "test", {}, sender});
  ASSERT_EQ(looper.held.size(), 1u);
  const mbus::message& kept = looper.held[0];
  EXPECT_EQ(kept.fields().size(), 3u);  // command, sequence, send
  EXPECT_EQ(kept.get<mbus::string_id>(FLD_SEND1).size(), 100000u);
  // The kept request, three times, and the objects: not the unknown fields.
  EXPECT_GT(sender->bytes, 300000u);
  EXPECT_LT(sender->bytes, 310000u);
  // 1 MiB sends: the sender's 3 MiB share holds no more than one at a time.
  looper.answerAll();
  // Each 900000-byte probe costs about 2.7 MB by the same measure, so one fits in the 3145728-byte
  // share and a second does not; seq 3 and 4 are refused.
  for (uint32_t seq = 2; seq <= 4; ++seq)
    transport::receiveMessage(looper, probe(seq, 900000),
                              transport::Sender{replies, false, "test", {}, sender});
  EXPECT_EQ(looper.held.size(), 1u);
  // The first reply is seq 1's success, sent by the answerAll call above; the refusals follow it.
  ASSERT_EQ(replies->replies.size(), 3u);  // the first one's success, then two refusals
  for (size_t i : {1, 2})
    EXPECT_EQ(replies->replies[i].get<mbus::string_id>(mbus::FLD_ERR_TEXT),
              "busy: request memory: this sender's share (3145728 bytes) is used up");
  // Answers the one request still held, giving its room back.
  looper.answerAll();
}

}  // namespace
