// The unix transport against a service in its own process: the real sonded,
// or a forked service with two test commands (a delayed reply and a large
// one). Each bad-input case checks the one client it concerns and that
// another client goes on being served.
#include "transport/unix/unix_transport.hpp"

#include <grp.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <thread>
#include <vector>

#include "mbus/codec.hpp"
#include "mbus/errors.hpp"
#include "mbus/reserved.hpp"
#include "protocol/fields.hpp"
#include "service/probe_looper.hpp"
#include "support/destroying_callback.hpp"
#include "support/fake_tcp_server.hpp"
#include "support/harness.hpp"
#include "support/hex.hpp"
#include "support/http_client.hpp"
#include "support/ip_addr.hpp"
#include "support/loopback.hpp"
#include "support/process.hpp"
#include "support/unix_peer.hpp"
#include "testkit/temp_dir.hpp"
#include "testkit/wait.hpp"
#include "transport/url/bus_url.hpp"

using mbus::message;
using mbus::string_id;
using mbus::u32_id;
using namespace testing_support;
using testkit::TempDir;

namespace {

constexpr uint32_t CMD_DELAYED = 50;  // replies after FLD_TIMEOUT ms
constexpr uint32_t CMD_LARGE = 51;    // replies with kLargeReply bytes
constexpr size_t kLargeReply = 64 * 1024;

// The service with two extra commands for the tests.
class TestService : public ProbeLooper {
 public:
  void handleCmd(const message& msg, unsigned arg) override {
    switch (msg.get<u32_id>(FLD_CMD)) {
      case CMD_DELAYED: {
        struct Delayed {
          mbus::Timer timer;
          message request;
        };
        auto* d = new Delayed{{}, msg};
        d->timer = mbus::Timer(*this, msg.get<u32_id>(FLD_TIMEOUT) / 10, [this, d] {
          message reply;
          reply.insert<u32_id>(FLD_ELAPSED, d->request.get<u32_id>(FLD_TIMEOUT));
          replyMessage(d->request, std::move(reply));
          delete d;
        });
        return;
      }
      case CMD_LARGE: {
        message reply;
        reply.insert<string_id>(FLD_NAME, std::string(kLargeReply, 'L'));
        return replyMessage(msg, std::move(reply));
      }
      default:
        ProbeLooper::handleCmd(msg, arg);
    }
  }
};

int runTestService(const std::string& sock) {
  TestService service;
  prepareService(service);
  std::string error;
  if (!transport::joinBus(service, "unix:" + sock, error)) {
    std::cout << "join: " << error << std::endl;
    return 3;
  }
  service.run();
  return service.exitStatus();
}

message command(uint32_t cmd, std::optional<uint32_t> seq = std::nullopt) {
  message m;
  m.insert<u32_id>(FLD_CMD, cmd);
  if (seq) m.insert<u32_id>(mbus::FLD_SEQ, *seq);
  return m;
}

bool isUnknownCommand(const std::optional<message>& r) {
  return r && r->get<u32_id>(mbus::FLD_ERR_CODE) == mbus::ERR_UNKNOWN_COMMAND &&
         r->get<string_id>(mbus::FLD_ERR_TEXT) == "unknown command";
}

class UnixTransport : public ::testing::Test {
 protected:
  void startSonded() {
    service_.emplace(testing_support::startSonded(sock));
    ASSERT_TRUE(testkit::waitForUnixSocket(sock)) << service_->output();
  }
  void startTestService() {
    const std::string path = sock;
    service_.emplace(testkit::Process::fork([path] { return runTestService(path); }));
    ASSERT_TRUE(testkit::waitForUnixSocket(sock)) << service_->output();
  }
  // A fresh client gets its answer: the service is well.
  void expectServing() {
    RawUnixClient probe(sock);
    ASSERT_TRUE(probe.connected());
    ASSERT_TRUE(probe.send(command(99, 4242)));
    auto r = probe.read();
    EXPECT_TRUE(isUnknownCommand(r));
    if (r) {
      EXPECT_EQ(r->get<u32_id>(mbus::FLD_SEQ), 4242u);
    }
  }
  void TearDown() override {
    if (service_) {
      EXPECT_EQ(service_->stop(SIGTERM), 0) << service_->output();
    }
  }
  std::string output() const { return service_->output(); }
  bool waitForOutput(std::string_view text) const { return service_->waitForOutput(text); }

  TempDir dir;
  const std::string sock = dir.file("bus.sock");
  std::optional<testkit::Process> service_;
};

TEST_F(UnixTransport, ManyClientsManyRequestsInFlightCorrelatedBySeq) {
  startSonded();
  constexpr int kClients = 16, kRequests = 300;
  std::vector<std::unique_ptr<RawUnixClient>> clients;
  std::vector<std::set<uint32_t>> sent(kClients);
  std::mt19937 rng(5);
  for (int c = 0; c < kClients; ++c) {
    clients.push_back(std::make_unique<RawUnixClient>(sock));
    ASSERT_TRUE(clients.back()->connected());
  }
  // Every client writes all its requests before any reads: all in flight.
  for (int c = 0; c < kClients; ++c) {
    std::string burst;
    while (sent[c].size() < kRequests) {
      const uint32_t seq = rng();
      if (!sent[c].insert(seq).second) continue;
      transport::appendFrame(command(99, seq), burst);
    }
    ASSERT_TRUE(clients[c]->sendRaw(burst));
  }
  for (int c = 0; c < kClients; ++c) {
    std::set<uint32_t> got;
    for (int i = 0; i < kRequests; ++i) {
      auto r = clients[c]->read();
      ASSERT_TRUE(isUnknownCommand(r)) << "client " << c << " reply " << i;
      EXPECT_TRUE(got.insert(r->get<u32_id>(mbus::FLD_SEQ)).second);
    }
    EXPECT_EQ(got, sent[c]) << "client " << c;
  }
}

TEST_F(UnixTransport, RepliesOutOfOrderStillFindTheirRequest) {
  startTestService();
  RawUnixClient client(sock);
  std::map<uint32_t, uint32_t> delayOf;  // seq -> delay
  for (uint32_t seq = 1; seq <= 60; ++seq) {
    message m = command(CMD_DELAYED, seq);
    const uint32_t delay = (61 - seq) * 5;  // later requests answer first
    m.insert<u32_id>(FLD_TIMEOUT, delay);
    delayOf[seq] = delay;
    ASSERT_TRUE(client.send(m));
  }
  std::vector<uint32_t> order;
  for (int i = 0; i < 60; ++i) {
    auto r = client.read();
    ASSERT_TRUE(r);
    const uint32_t seq = r->get<u32_id>(mbus::FLD_SEQ);
    EXPECT_EQ(r->get<u32_id>(FLD_ELAPSED), delayOf[seq]);  // its own answer
    order.push_back(seq);
  }
  EXPECT_GT(order.front(), order.back());  // really reordered
  std::sort(order.begin(), order.end());
  EXPECT_EQ(std::unique(order.begin(), order.end()), order.end());
}

TEST_F(UnixTransport, FrameOverOneMebibyteDisconnectsThatClientOnly) {
  startSonded();
  RawUnixClient other(sock);
  RawUnixClient big(sock);
  ASSERT_TRUE(big.sendRaw(fromHex("00 10 00 01") + std::string(4096, '\xa1')));
  EXPECT_TRUE(big.closedByPeer());
  EXPECT_TRUE(waitForOutput("frame of 1048577 bytes exceeds 1048576, disconnected")) << output();
  ASSERT_TRUE(other.send(command(99, 1)));
  EXPECT_TRUE(isUnknownCommand(other.read()));
  expectServing();
}

TEST_F(UnixTransport, RequestsBeforeAnOversizeFrameAreStillAnswered) {
  startSonded();
  RawUnixClient client(sock);
  std::string burst;
  transport::appendFrame(command(99, 1), burst);
  transport::appendFrame(command(99, 2), burst);
  ASSERT_TRUE(client.sendRaw(burst + fromHex("00 10 00 01") + std::string(64, '\xa1')));
  for (uint32_t seq : {1u, 2u}) {
    auto r = client.read();
    ASSERT_TRUE(isUnknownCommand(r)) << seq;
    EXPECT_EQ(r->get<u32_id>(mbus::FLD_SEQ), seq);
  }
  EXPECT_TRUE(client.closedByPeer());
  EXPECT_TRUE(waitForOutput("frame of 1048577 bytes exceeds 1048576, disconnected")) << output();
}

TEST_F(UnixTransport, FrameOfExactlyOneMebibyteIsRead) {
  startSonded();
  RawUnixClient client(sock);
  message m = command(99, 8);
  m.insert<string_id>(FLD_PAYLOAD, "");
  std::string body;
  mbus::encodeMessage(m, body);
  // Grow the payload until the whole message is exactly 1 MiB.
  m.insert<string_id>(FLD_PAYLOAD, std::string((1 << 20) - body.size() - 4, 'p'));
  body.clear();
  mbus::encodeMessage(m, body);
  ASSERT_EQ(body.size(), 1u << 20);
  ASSERT_TRUE(client.sendBody(body));
  auto r = client.read();
  EXPECT_TRUE(isUnknownCommand(r));
}

TEST_F(UnixTransport, BytesThatAreNotCborGetADiagnosticLineAndTheClientStays) {
  startSonded();
  RawUnixClient client(sock);
  ASSERT_TRUE(client.sendBody("\xff\xfe garbage"));
  EXPECT_TRUE(waitForOutput("bad message: ")) << output();
  ASSERT_TRUE(client.send(command(99, 2)));  // the framing is intact: go on
  auto r = client.read();
  ASSERT_TRUE(isUnknownCommand(r));
  EXPECT_EQ(r->get<u32_id>(mbus::FLD_SEQ), 2u);
}

struct BadMessage {
  const char* name;
  const char* hex;  // a frame body carrying FLD_SEQ 7
  const char* text;
};

const BadMessage kBadMessages[] = {
    // FLD_CMD as a byte string
    {"CommandOfWrongType", "a2 1a 00 ff 00 07 41 63 1a 00 ff 00 04 07", "expected u32, got string"},
    // FLD_ADDRESS as an integer
    {"AddressOfWrongType", "a3 1a 00 ff 00 07 03 03 01 1a 00 ff 00 04 07",
     "expected be32, got u32"},
    // FLD_PAYLOAD as a bool
    {"PayloadOfWrongType", "a3 1a 00 ff 00 07 04 0f f5 1a 00 ff 00 04 07",
     "expected string, got bool"},
    // a negative integer
    {"NegativeValue", "a3 1a 00 ff 00 07 18 63 01 20 1a 00 ff 00 04 07", "unsupported CBOR value"},
    // no FLD_CMD at all
    {"MissingCommand", "a2 01 05 1a 00 ff 00 04 07", "missing command field"},
    // the same id twice
    {"DuplicateField", "a4 1a 00 ff 00 07 18 63 01 05 01 06 1a 00 ff 00 04 07", "duplicate"},
};

void PrintTo(const BadMessage& b, std::ostream* os) {
  *os << b.name;
}

class UnixTransportBadMessage : public UnixTransport,
                                public ::testing::WithParamInterface<BadMessage> {};

TEST_P(UnixTransportBadMessage, GetsBadMessageErrorCarryingItsSeq) {
  startSonded();
  RawUnixClient client(sock);
  ASSERT_TRUE(client.sendBody(fromHex(GetParam().hex)));
  auto r = client.read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->get<u32_id>(mbus::FLD_SEQ), 7u);
  EXPECT_EQ(r->get<u32_id>(mbus::FLD_STATUS), mbus::STATUS_ERROR);
  EXPECT_EQ(r->get<u32_id>(mbus::FLD_ERR_CODE), mbus::ERR_BAD_MESSAGE);
  EXPECT_NE(r->get<string_id>(mbus::FLD_ERR_TEXT).find(GetParam().text), std::string::npos)
      << r->get<string_id>(mbus::FLD_ERR_TEXT);
  ASSERT_TRUE(client.send(command(99, 8)));  // and the client is still served
  EXPECT_TRUE(isUnknownCommand(client.read()));
}

INSTANTIATE_TEST_SUITE_P(UnixTransport, UnixTransportBadMessage, ::testing::ValuesIn(kBadMessages),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(UnixTransport, ClientGoneWithRequestsInFlightDisturbsNobody) {
  startTestService();
  RawUnixClient stays(sock);
  {
    RawUnixClient leaves(sock);
    for (uint32_t seq = 1; seq <= 200; ++seq) {
      message m = command(CMD_DELAYED, seq);
      m.insert<u32_id>(FLD_TIMEOUT, 50 + seq % 50);
      ASSERT_TRUE(leaves.send(m));
    }
    ASSERT_TRUE(leaves.send(command(CMD_LARGE, 999)));
  }  // gone before any answer
  message m = command(CMD_DELAYED, 5);
  m.insert<u32_id>(FLD_TIMEOUT, 200);  // answered after all of the others
  ASSERT_TRUE(stays.send(m));
  auto r = stays.read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->get<u32_id>(mbus::FLD_SEQ), 5u);
  EXPECT_EQ(r->get<u32_id>(FLD_ELAPSED), 200u);
  EXPECT_FALSE(stays.read(100ms));  // nothing of the other client's
  expectServing();
}

TEST_F(UnixTransport, ClientThatNeverReadsIsDisconnectedPastTheBound) {
  startTestService();
  RawUnixClient other(sock);
  RawUnixClient deaf(sock);
  const size_t needed = transport::kMaxPendingOutput / kLargeReply + 64;
  std::string burst;
  for (uint32_t seq = 0; seq < needed; ++seq)
    transport::appendFrame(command(CMD_LARGE, seq), burst);
  ASSERT_TRUE(deaf.sendRaw(burst));
  EXPECT_TRUE(waitForOutput("pending output exceeds " +
                            std::to_string(transport::kMaxPendingOutput) + " bytes, disconnected"))
      << output();
  EXPECT_TRUE(deaf.closedByPeer());
  ASSERT_TRUE(other.send(command(CMD_LARGE, 1)));
  auto r = other.read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->get<string_id>(FLD_NAME).size(), kLargeReply);
  expectServing();
}

TEST_F(UnixTransport, ClientOfAnotherUidIsDeniedProbeCommandsOnly) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to connect as another uid";
  startSonded();
  ASSERT_EQ(chmod(dir.path().c_str(), 0755), 0);
  ASSERT_EQ(chmod(sock.c_str(), 0666), 0);
  // The peer credentials are those of connect(): take another uid for it.
  ASSERT_EQ(setegid(65534), 0);
  ASSERT_EQ(seteuid(65534), 0);
  RawUnixClient stranger(sock);
  const bool restored = seteuid(0) == 0 && setegid(0) == 0;
  ASSERT_TRUE(restored);
  ASSERT_TRUE(stranger.connected());
  for (uint32_t cmd : {1, 2, 3, 4}) {
    ASSERT_TRUE(stranger.send(command(cmd, cmd)));
    auto r = stranger.read();
    ASSERT_TRUE(r) << cmd;
    EXPECT_EQ(r->get<u32_id>(mbus::FLD_SEQ), cmd);
    EXPECT_EQ(r->get<u32_id>(mbus::FLD_ERR_CODE), mbus::ERR_DENIED) << cmd;
    EXPECT_EQ(r->get<string_id>(mbus::FLD_ERR_TEXT), "permission denied");
  }
  ASSERT_TRUE(stranger.send(command(99, 99)));
  EXPECT_TRUE(isUnknownCommand(stranger.read()));
}

// A lookup of the silent address that waits timeoutMs.
message silentLookup(uint32_t seq, uint32_t address, uint32_t timeoutMs) {
  message m = command(CMD_NETBIOS_LOOKUP, seq);
  m.insert<mbus::be32_id>(FLD_ADDRESS, address);
  m.insert<u32_id>(FLD_TIMEOUT, timeoutMs);
  return m;
}

// A client that shuts down its writing and goes on reading has not gone:
// it gets the answers to what it sent, even those that come late, and then
// the end of the stream.
TEST_F(UnixTransport, ClientThatStopsSendingStillGetsItsAnswersThenTheEnd) {
  startSonded();
  RawUnixClient client(sock);
  const uint32_t silent = uniqueLoopback();  // nothing answers there
  for (uint32_t seq = 1; seq <= 3; ++seq)
    ASSERT_TRUE(client.send(silentLookup(seq, silent, 100 * seq)));
  ASSERT_TRUE(client.send(command(99, 4)));
  ASSERT_EQ(shutdown(client.fd(), SHUT_WR), 0);
  std::map<uint32_t, uint32_t> codes;  // by FLD_SEQ
  for (int i = 0; i < 4; ++i) {
    auto r = client.read();
    ASSERT_TRUE(r) << "answer " << i << " of 4 never came\n" << output();
    codes[r->get<u32_id>(mbus::FLD_SEQ)] = r->get<u32_id>(mbus::FLD_ERR_CODE);
  }
  const std::map<uint32_t, uint32_t> expected = {
      {1, ERR_TIMEOUT}, {2, ERR_TIMEOUT}, {3, ERR_TIMEOUT}, {4, mbus::ERR_UNKNOWN_COMMAND}};
  EXPECT_EQ(codes, expected);
  EXPECT_TRUE(client.closedByPeer(2s));
  expectServing();
}

// The hostile input itself: 65,000 lookups of a silent address that would
// wait a day each, from a client that then goes away; twice, the second
// time after shutting down its writing (so the service reads from it no
// more when it goes). Each time its lookups end as it goes, unanswered,
// taking nothing with them; another client is then served at once.
TEST(UnixSenderGone, LookupsOfAClientThatLeftEndAndAnotherIsServedAtOnce) {
  TempDir dir;
  const std::string sock = dir.file("bus.sock");
  const uint32_t httpAt = uniqueLoopback();
  testkit::Process sonded = testkit::Process::spawn(
      {program("sonded")},
      {{"SONDE_BUS", "unix:" + sock}, {"SONDE_HTTP", support::IPAddr{httpAt}.str() + ":0"}});
  ASSERT_TRUE(sonded.waitForOutput("http: listening on ", 10s)) << sonded.output();
  ASSERT_TRUE(testkit::waitForUnixSocket(sock)) << sonded.output();
  const std::string out = sonded.output();
  const uint16_t port =
      uint16_t(std::stoi(out.substr(out.find(':', out.find("http: listening on ") + 19) + 1)));
  // "<in flight> <transaction ids free>", as /metrics says them.
  const auto held = [&] {
    const std::string body = httpGet(httpAt, port, "/metrics").body;
    std::string figures;
    for (const char* name :
         {"\nsonde_commands_in_flight ", "\nsonde_netbios_transaction_ids_free "}) {
      const size_t at = body.find(name);
      if (at == std::string::npos) return std::string("no ") + (name + 1);
      const size_t from = at + strlen(name);
      figures += (figures.empty() ? "" : " ") + body.substr(from, body.find('\n', from) - from);
    }
    return figures;
  };
  ASSERT_EQ(held(), "0 65000");

  const uint32_t silent = uniqueLoopback();
  constexpr uint32_t kFlood = 65000;
  std::string flood;
  for (uint32_t seq = 1; seq <= kFlood; ++seq)
    transport::appendFrame(silentLookup(seq, silent, 0xffffffff), flood);
  // Answered at once, after every lookup before it.
  transport::appendFrame(command(99, kFlood + 1), flood);
  for (const bool stopsSendingFirst : {false, true}) {
    SCOPED_TRACE(stopsSendingFirst ? "shut down its writing, then gone" : "gone");
    RawUnixClient flooder(sock);
    ASSERT_TRUE(flooder.sendRaw(flood));
    // One sender's share is taken (about half), the rest refused.
    uint32_t busy = 0;
    for (;;) {
      auto r = flooder.read();
      ASSERT_TRUE(r) << busy << " refused so far";
      if (r->get<u32_id>(mbus::FLD_SEQ) == kFlood + 1) break;
      ASSERT_EQ(r->get<u32_id>(mbus::FLD_ERR_CODE), mbus::ERR_BUSY);
      ++busy;
    }
    const uint32_t taken = kFlood - busy;
    EXPECT_GT(taken, kFlood / 4);
    EXPECT_EQ(held(), std::to_string(taken) + " " + std::to_string(65000 - taken));
    if (stopsSendingFirst) {
      ASSERT_EQ(shutdown(flooder.fd(), SHUT_WR), 0);
      std::this_thread::sleep_for(100ms);  // seen by the service as such
    }
    flooder.close();
    EXPECT_TRUE(testkit::waitUntil([&] { return held() == "0 65000"; }, 5s, 20ms)) << held();
  }
  RawUnixClient other(sock);
  const auto start = std::chrono::steady_clock::now();
  ASSERT_TRUE(other.send(silentLookup(7, silent, 100)));
  auto r = other.read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->get<u32_id>(mbus::FLD_ERR_CODE), ERR_TIMEOUT)
      << r->get<string_id>(mbus::FLD_ERR_TEXT);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
  EXPECT_EQ(sonded.stop(SIGTERM), 0) << sonded.output();
}

TEST_F(UnixTransport, SocketFileIsMode0660) {
  startSonded();
  struct stat st {};
  ASSERT_EQ(stat(sock.c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0660u);
}

}  // namespace

namespace {

TEST(UnixServerClose, ClientsGoneWithRepliesQueuedDoNotUpsetTheLastFlush) {
  // Replies still queued for clients that have gone: the service's last
  // flush meets their broken sockets and drops them one by one.
  TempDir dir;
  const std::string sock = dir.file("bus.sock");
  auto service = std::make_unique<TestService>();
  std::string error;
  ASSERT_TRUE(transport::joinBus(*service, "unix:" + sock, error)) << error;
  std::vector<std::unique_ptr<RawUnixClient>> clients;
  for (int c = 0; c < 3; ++c) {
    clients.push_back(std::make_unique<RawUnixClient>(sock));
    std::string burst;
    for (uint32_t seq = 0; seq < 40; ++seq) transport::appendFrame(command(CMD_LARGE, seq), burst);
    ASSERT_TRUE(clients.back()->sendRaw(burst));
  }
  runUntil(
      *service, [] { return false; }, 300ms);  // replies pile up unread
  clients.clear();
  service.reset();  // the transport's last flush, then its end
  EXPECT_FALSE(std::filesystem::exists(sock));
}

}  // namespace

// The runtime's client against a listener standing in for the service: the
// client may be destroyed at any point of its own work.
namespace {

class UnixClientLifetime : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(bus.listening());
    std::string error;
    client = transport::UnixClient::connect(loop, sock, error);
    ASSERT_TRUE(client) << error;
    service = bus.accept();
    ASSERT_TRUE(service);
  }

  TempDir dir;
  const std::string sock = dir.file("bus.sock");
  UnixListener bus{sock};
  mbus::ThinRunner loop;
  std::unique_ptr<transport::UnixClient> client;
  std::unique_ptr<RawUnixClient> service;
};

TEST_F(UnixClientLifetime, DestroyedInThePassItSentOn) {
  // Its output was due to leave at the end of this pass: it goes with it.
  bool answered = false;
  client->send(command(99), [&](message&&) { answered = true; });
  client.reset();
  loop.runOnce(0);
  EXPECT_FALSE(service->read(200ms));
  EXPECT_TRUE(service->closedByPeer());
  EXPECT_FALSE(answered);
}

TEST_F(UnixClientLifetime, SendOnALostBusIsAnsweredFromTheLoopNeverInsideSend) {
  std::vector<message> answers;
  auto onReply = [&](message&& r) { answers.push_back(std::move(r)); };
  client->send(command(99), onReply);
  loop.runOnce(0);  // it leaves
  service->close();
  ASSERT_TRUE(runUntil(
      loop, [&] { return answers.size() == 1; }, 5s));
  client->send(command(99), onReply);  // the bus is known to be lost now
  EXPECT_EQ(answers.size(), 1u);
  loop.runOnce(0);
  ASSERT_EQ(answers.size(), 2u);
  for (const auto& a : answers)
    EXPECT_EQ(a.get<u32_id>(mbus::FLD_ERR_CODE), transport::ERR_BUS_LOST);
}

struct DestroyingCallbackCase {
  const char* name;
  bool serviceAnswersBoth;  // else it closes the connection with both in flight
  size_t answers;           // callbacks made in all
  uint32_t code;            // the error code of the first
};

const DestroyingCallbackCase kDestroyingCallbackCases[] = {
    // The second reply came in the same read: it is dropped with the client.
    {"ReplyWithAnotherInTheSameRead", true, 1, mbus::ERR_UNKNOWN_COMMAND},
    // The connection's loss answers every request in flight, from the loop;
    // those still owed when a callback destroys the client go with it.
    {"LossWithAnotherRequestInFlight", false, 1, transport::ERR_BUS_LOST},
};

void PrintTo(const DestroyingCallbackCase& c, std::ostream* os) {
  *os << c.name;
}

class UnixClientDestroyedByItsCallback
    : public UnixClientLifetime,
      public ::testing::WithParamInterface<DestroyingCallbackCase> {};

TEST_P(UnixClientDestroyedByItsCallback, IsSafeFromInsideIt) {
  const auto answers =
      testing_support::answersToADestroyingCallback(loop, client, command(99), [&] {
        auto first = service->read();
        auto second = service->read();
        ASSERT_TRUE(first && second);
        if (GetParam().serviceAnswersBoth) {
          std::string both;
          for (const auto& request : {*first, *second}) {
            message reply = mbus::errorMsg(mbus::ERR_UNKNOWN_COMMAND, "unknown command");
            reply.insert<u32_id>(mbus::FLD_SEQ, request.get<u32_id>(mbus::FLD_SEQ));
            transport::appendFrame(reply, both);
          }
          ASSERT_TRUE(service->sendRaw(both));
        } else {
          service->close();
        }
      });
  EXPECT_FALSE(client);
  ASSERT_EQ(answers.size(), GetParam().answers);
  for (const auto& a : answers) EXPECT_EQ(a.get<u32_id>(mbus::FLD_ERR_CODE), GetParam().code);
}

INSTANTIATE_TEST_SUITE_P(UnixClientLifetime, UnixClientDestroyedByItsCallback,
                         ::testing::ValuesIn(kDestroyingCallbackCases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace

// Sharing the socket with a group (SONDE_ALLOW_GROUP): the real sonded, and
// the real client run as another uid by setpriv, in and out of the group.
// Nothing is added to the system: the client takes numeric ids that need no
// passwd or group entry, and the shared group is one Debian always has.
namespace {

constexpr const char* kSharedGroup = "users";
constexpr uid_t kStrangerUid = 47531;
constexpr gid_t kStrangerGid = 47531;

gid_t sharedGid() {
  const group* g = getgrnam(kSharedGroup);
  return g ? g->gr_gid : gid_t(-1);
}

// setpriv's arguments for uid kStrangerUid with gid and the groups given
// ("" for none), then argv.
std::vector<std::string> asStranger(gid_t gid, const std::string& groups,
                                    std::vector<std::string> argv) {
  std::vector<std::string> all = {"setpriv", "--reuid=" + std::to_string(kStrangerUid),
                                  "--regid=" + std::to_string(gid),
                                  groups.empty() ? "--clear-groups" : "--groups=" + groups, "--"};
  all.insert(all.end(), argv.begin(), argv.end());
  return all;
}

class SharedSocket : public ::testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "needs root: runs clients as other uids with setpriv";
    if (sharedGid() == gid_t(-1)) GTEST_SKIP() << "no group named " << kSharedGroup;
    // Others may pass through the directory; the socket file's mode decides.
    ASSERT_EQ(chmod(dir.path().c_str(), 0711), 0);
    service.emplace(testkit::Process::spawn(
        {program("sonded")}, {{"SONDE_BUS", "unix:" + sock}, {"SONDE_ALLOW_GROUP", kSharedGroup}}));
    ASSERT_TRUE(testkit::waitForUnixSocket(sock)) << service->output();
  }
  void TearDown() override {
    if (service) {
      EXPECT_EQ(service->stop(SIGTERM), 0) << service->output();
    }
  }

  TempDir dir;
  const std::string sock = dir.file("sonde.sock");
  std::optional<testkit::Process> service;
};

TEST_F(SharedSocket, SocketFileBelongsToTheGroupWithMode0660) {
  struct stat st {};
  ASSERT_EQ(stat(sock.c_str(), &st), 0);
  EXPECT_EQ(st.st_gid, sharedGid());
  EXPECT_EQ(st.st_mode & 0777, 0660u);
}

TEST_F(SharedSocket, MembersRunProbesOthersAreKeptOut) {
  FakeTcpServer open([](PeerConnection& c) { c.drain(); });
  const std::string target =
      support::IPAddr{open.address()}.str() + ":" + std::to_string(open.port());
  const std::string shared = std::to_string(sharedGid());
  const std::string other = std::to_string(kStrangerGid + 1);
  struct Case {
    const char* name;
    gid_t gid;
    std::string groups;
    mode_t mode;
    int exitStatus;
    const char* shown;
  } cases[] = {
      {"in the group as a supplementary group", kStrangerGid, shared, 0660, 0, "\"status\":\"ok\""},
      {"in the group as its own gid", sharedGid(), "", 0660, 0, "\"status\":\"ok\""},
      {"outside the group", kStrangerGid, other, 0660, 2, "Permission denied"},
      // The file's mode is not the only gate: the service grants nothing
      // to a peer outside the group that reaches the socket.
      {"outside the group, socket open to all", kStrangerGid, other, 0666, 1, "permission denied"},
  };
  for (const Case& c : cases) {
    ASSERT_EQ(chmod(sock.c_str(), c.mode), 0);
    auto r = testkit::run(asStranger(
        c.gid, c.groups,
        {program("sonde"), "--bus", "unix:" + sock, "--json", "--timeout", "5s", "tcp", target}));
    EXPECT_EQ(r.exitStatus, c.exitStatus) << c.name << ": " << r.out << r.err;
    EXPECT_NE((r.out + r.err).find(c.shown), std::string::npos) << c.name << ": " << r.out << r.err;
  }
}

// A group the service cannot give its socket stops it at start: one line,
// exit status 2, no socket file left.
TEST(SharedSocketStart, AGroupTheServiceCannotUseStopsIt) {
  struct Case {
    const char* name;
    const char* group;
    bool asStranger;
    const char* line;
  } cases[] = {
      {"unknown group", "sonde-no-such-group", false,
       "SONDE_ALLOW_GROUP: no group named 'sonde-no-such-group'\n"},
      {"service outside the group", kSharedGroup, true,
       ": Operation not permitted (the service must be root or in group users)\n"},
  };
  for (const Case& c : cases) {
    if (c.asStranger && geteuid() != 0) {
      std::cout << "skipped " << c.name << ": needs root to run sonded as another uid\n";
      continue;
    }
    TempDir dir;
    const std::string sock = dir.file("sonde.sock");
    std::vector<std::string> argv = {program("sonded")};
    if (c.asStranger) {
      ASSERT_EQ(chown(dir.path().c_str(), kStrangerUid, kStrangerGid), 0);
      argv = asStranger(kStrangerGid, "", argv);
    }
    auto r = testkit::run(argv, {{"SONDE_BUS", "unix:" + sock}, {"SONDE_ALLOW_GROUP", c.group}});
    EXPECT_EQ(r.exitStatus, 2) << c.name << ": " << r.out << r.err;
    EXPECT_EQ(r.err.rfind("sonded: cannot join bus unix:" + sock + ": SONDE_ALLOW_GROUP: ", 0), 0u)
        << c.name << ": " << r.err;
    EXPECT_TRUE(r.err.size() >= strlen(c.line) &&
                r.err.compare(r.err.size() - strlen(c.line), std::string::npos, c.line) == 0)
        << c.name << ": " << r.err;
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << c.name << ": " << r.err;
    EXPECT_FALSE(std::filesystem::exists(sock)) << c.name;
  }
}

}  // namespace
