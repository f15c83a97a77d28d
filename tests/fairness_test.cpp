// One costly message never holds up another client: while the worst 1 MiB
// messages the decoder can be sent arrive, from a permitted client, from a
// client of another uid or on NATS, another client's commands are still
// answered at once. The bound asserted is generous (a loaded host, ASan);
// bench/fairness measures the delay itself.
#include <gtest/gtest.h>
#include <nats/nats.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <thread>

#include "mbus/codec.hpp"
#include "mbus/reserved.hpp"
#include "mbus/thin_runner.hpp"
#include "protocol/fields.hpp"
#include "support/harness.hpp"
#include "support/process.hpp"
#include "support/unix_peer.hpp"
#include "testkit/hostile_frames.hpp"
#include "testkit/nats_server.hpp"
#include "testkit/wait.hpp"
#include "transport/client.hpp"
#include "transport/unix/frame.hpp"
#include "transport/url/bus_url.hpp"

using mbus::message;
using mbus::u32_id;
using testing_support::RawUnixClient;
using testkit::HostileShape;
using namespace std::chrono_literals;

namespace {

// Far below what one of these messages cost a decoder quadratic in the
// field count (tens of seconds), far above what a loaded host adds to a
// round trip; AddressSanitizer makes the decoder several times slower.
#if defined(__SANITIZE_ADDRESS__)
constexpr auto kBound = 5000ms;
#else
constexpr auto kBound = 1000ms;
#endif

constexpr uint32_t kUnknownCommand = 99;

// What the service answers to each shape: a whole message with an unknown
// command, or a rejected one. From a client of another uid, a probe command
// that decodes is denied.
struct Case {
  HostileShape shape;
  uint32_t code;  // FLD_ERR_CODE of the reply
};

const Case kCases[] = {
    {HostileShape::ManyFields, mbus::ERR_UNKNOWN_COMMAND},
    {HostileShape::DuplicateLast, mbus::ERR_BAD_MESSAGE},
    {HostileShape::ManyStrings, mbus::ERR_UNKNOWN_COMMAND},
    {HostileShape::DeepNesting, mbus::ERR_BAD_MESSAGE},
    {HostileShape::LongMapClaim, mbus::ERR_BAD_MESSAGE},
};

std::string body(const Case& c, uint32_t cmd, uint32_t seq) {
  return testkit::hostileBody(c.shape, mbus::kMaxMessage, cmd, seq);
}

// Runs attack on a thread while this one asks round trips of an unknown
// command on bus, back to back, until attack has ended; the longest round
// trip. Fails the test when none overlapped the attack.
std::chrono::milliseconds longestReplyDuring(const std::string& bus,
                                             const std::function<void()>& attack) {
  mbus::ThinRunner loop;
  std::string error;
  auto client = transport::connectClient(bus, error);
  EXPECT_TRUE(client) << error;
  if (!client) return 0ms;
  std::atomic<bool> done{false};
  std::thread attacker([&] {
    attack();
    done = true;
  });
  std::chrono::steady_clock::duration longest{};
  int asked = 0;
  while (!done) {
    message m;
    m.insert<u32_id>(FLD_CMD, kUnknownCommand);
    bool answered = false;
    const auto start = std::chrono::steady_clock::now();
    client->send(std::move(m), [&](message&&) { answered = true; });
    testing_support::runUntil(
        loop, [&] { return answered; }, 60s);
    longest = std::max(longest, std::chrono::steady_clock::now() - start);
    EXPECT_TRUE(answered);
    ++asked;
  }
  attacker.join();
  EXPECT_GT(asked, 1);
  return std::chrono::duration_cast<std::chrono::milliseconds>(longest);
}

// Every shape three times on one connection, each reply read and checked.
void sendEachShape(RawUnixClient& peer, uint32_t cmd, uint32_t decodedCode) {
  uint32_t seq = 0;
  for (int round = 0; round < 3; ++round)
    for (const Case& c : kCases) {
      ++seq;
      ASSERT_TRUE(peer.sendBody(body(c, cmd, seq)));
      auto r = peer.read(60s);
      ASSERT_TRUE(r) << testkit::hostileShapeName(c.shape);
      EXPECT_EQ(r->get<u32_id>(mbus::FLD_SEQ), seq);
      const uint32_t want = c.code == mbus::ERR_UNKNOWN_COMMAND ? decodedCode : c.code;
      EXPECT_EQ(r->get<u32_id>(mbus::FLD_ERR_CODE), want) << testkit::hostileShapeName(c.shape);
    }
}

class Fairness : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(service.serving()) << service.process().output(); }
  testing_support::UnixSonded service;
};

TEST_F(Fairness, WorstFramesDoNotDelayAnotherClient) {
  RawUnixClient peer(service.socket());
  ASSERT_TRUE(peer.connected());
  const auto longest = longestReplyDuring(
      service.bus(), [&] { sendEachShape(peer, kUnknownCommand, mbus::ERR_UNKNOWN_COMMAND); });
  EXPECT_LT(longest, kBound);
  EXPECT_TRUE(service.process().running()) << service.process().output();
}

TEST_F(Fairness, ClientOfAnotherUidCannotDelayAnother) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to connect as another uid";
  const std::string dir = service.socket().substr(0, service.socket().rfind('/'));
  ASSERT_EQ(chmod(dir.c_str(), 0755), 0);
  ASSERT_EQ(chmod(service.socket().c_str(), 0666), 0);
  // The peer credentials are those of connect(): take another uid for it.
  ASSERT_EQ(setegid(65534), 0);
  ASSERT_EQ(seteuid(65534), 0);
  RawUnixClient stranger(service.socket());
  const bool restored = seteuid(0) == 0 && setegid(0) == 0;
  ASSERT_TRUE(restored);
  ASSERT_TRUE(stranger.connected());
  // A NetBIOS lookup it may not ask for: decoded whole, then denied.
  const auto longest = longestReplyDuring(
      service.bus(), [&] { sendEachShape(stranger, CMD_NETBIOS_LOOKUP, mbus::ERR_DENIED); });
  EXPECT_LT(longest, kBound);
}

// A plain libnats connection, as any other program on the bus would use.
struct RawNats {
  explicit RawNats(const std::string& url) {
    EXPECT_EQ(natsConnection_ConnectTo(&nc, url.c_str()), NATS_OK);
    EXPECT_EQ(natsInbox_Create(&inbox), NATS_OK);
    EXPECT_EQ(natsConnection_SubscribeSync(&replies, nc, inbox), NATS_OK);
  }
  ~RawNats() {
    natsSubscription_Destroy(replies);
    natsInbox_Destroy(inbox);
    natsConnection_Destroy(nc);
  }
  natsConnection* nc = nullptr;
  natsInbox* inbox = nullptr;
  natsSubscription* replies = nullptr;
};

TEST(FairnessOnNats, WorstMessageLeavesTheConnectionAndTheNextCommandAnswered) {
  testkit::NatsServer server;
  ASSERT_TRUE(server.ready()) << server.log();
  const std::string name = "fair" + std::to_string(getpid());
  auto sonded = testkit::Process::spawn({testing_support::program("sonded")},
                                        {{"SONDE_BUS", server.url()}, {"SONDE_NAME", name}});
  ASSERT_TRUE(testkit::waitServing(server.url() + "?instance=" + name)) << sonded.output();
  RawNats raw(server.url());
  mbus::ThinRunner loop;
  std::string error;
  auto client = transport::connectClient(server.url(), error);
  ASSERT_TRUE(client) << error;
  uint32_t seq = 0;
  for (const Case& c : kCases) {
    const std::string b = body(c, kUnknownCommand, ++seq);
    ASSERT_EQ(natsConnection_PublishRequest(raw.nc, "sonde.cmd", raw.inbox, b.data(),
                                            static_cast<int>(b.size())),
              NATS_OK)
        << testkit::hostileShapeName(c.shape);
    ASSERT_EQ(natsConnection_Flush(raw.nc), NATS_OK);
    std::this_thread::sleep_for(100ms);
    message m;
    m.insert<u32_id>(FLD_CMD, kUnknownCommand);
    bool answered = false;
    const auto start = std::chrono::steady_clock::now();
    client->send(std::move(m), [&](message&&) { answered = true; });
    testing_support::runUntil(
        loop, [&] { return answered; }, 30s);
    EXPECT_TRUE(answered) << testkit::hostileShapeName(c.shape);
    EXPECT_LT(std::chrono::steady_clock::now() - start, kBound)
        << testkit::hostileShapeName(c.shape);
    // The big message had its own answer.
    natsMsg* reply = nullptr;
    ASSERT_EQ(natsSubscription_NextMsg(&reply, raw.replies, 30000), NATS_OK)
        << testkit::hostileShapeName(c.shape);
    message r;
    EXPECT_FALSE(mbus::decodeMessage(reinterpret_cast<const uint8_t*>(natsMsg_GetData(reply)),
                                     static_cast<size_t>(natsMsg_GetDataLength(reply)), r));
    natsMsg_Destroy(reply);
    EXPECT_EQ(r.get<u32_id>(mbus::FLD_ERR_CODE), c.code) << testkit::hostileShapeName(c.shape);
  }
  EXPECT_TRUE(sonded.running());
  EXPECT_EQ(sonded.output().find("reconnect"), std::string::npos) << sonded.output();
  EXPECT_EQ(sonded.output().find("disconnected"), std::string::npos) << sonded.output();
}

}  // namespace
