// The NATS bus end to end: a real nats-server started here, real sonded
// processes, and the client side driven through transport::connectClient.
#include <gtest/gtest.h>
#include <nats/nats.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "mbus/codec.hpp"
#include "mbus/errors.hpp"
#include "mbus/reserved.hpp"
#include "mbus/thin_runner.hpp"
#include "mbus/timer.hpp"
#include "protocol/fields.hpp"
#include "support/destroying_callback.hpp"
#include "support/harness.hpp"
#include "support/loopback.hpp"
#include "testkit/nats_server.hpp"
#include "testkit/process.hpp"
#include "testkit/temp_dir.hpp"
#include "testkit/wait.hpp"
#include "transport/client.hpp"
#include "transport/nats/nats_client.hpp"
#include "transport/url/bus_url.hpp"

using mbus::message;
using mbus::string_id;
using mbus::u32_id;
using testing_support::runUntil;
using testkit::Process;
using namespace std::chrono_literals;

namespace {

const std::string kSonded = SONDE_BIN_DIR "/sonded";

message command(uint32_t code) {
  message m;
  m.insert<u32_id>(FLD_CMD, code);
  return m;
}

// timeLimitMs: the time limit the requests carry in FLD_TIMEOUT.
std::unique_ptr<transport::Client> connect(mbus::ThinRunner& loop, const std::string& url,
                                           uint32_t timeLimitMs = 10000) {
  std::string error;
  transport::ClientOptions options;
  options.timeLimitMs = timeLimitMs;
  auto c = transport::connectClient(loop, url, error, options);
  EXPECT_TRUE(c) << error;
  return c;
}

// Sends msg and runs the loop until its one reply; nullopt on no reply.
std::optional<message> ask(mbus::ThinRunner& loop, transport::Client& client, message msg,
                           int limitMs = 5000) {
  std::optional<message> reply;
  client.send(std::move(msg), [&](message&& r) { reply = std::move(r); });
  runUntil(
      loop, [&] { return reply.has_value(); }, std::chrono::milliseconds(limitMs));
  return reply;
}

bool isUnknownCommand(const message& r) {
  return r.get<u32_id>(mbus::FLD_STATUS) == mbus::STATUS_ERROR &&
         r.get<u32_id>(mbus::FLD_ERR_CODE) == mbus::ERR_UNKNOWN_COMMAND &&
         r.get<string_id>(mbus::FLD_ERR_TEXT) == "unknown command";
}

class NatsBus : public ::testing::Test {
 protected:
  void SetUp() override {
    server = std::make_unique<testkit::NatsServer>(serverArgs());
    ASSERT_GT(server->port(), 0);
  }
  virtual std::vector<std::string> serverArgs() { return {}; }
  virtual std::string serviceUrl() { return server->url(); }

  Process startService(const std::string& name) {
    return Process::spawn({kSonded}, {{"SONDE_BUS", serviceUrl()}, {"SONDE_NAME", name}});
  }

  // The instance by name answers: its subscriptions are in.
  bool waitServing(const std::string& url, const std::string& name) {
    return testkit::waitServing(url + "?instance=" + name);
  }

  void startTwo(const std::string& url) {
    alpha = startService(nameA);
    beta = startService(nameB);
    ASSERT_TRUE(waitServing(url, nameA)) << alpha->output();
    ASSERT_TRUE(waitServing(url, nameB)) << beta->output();
  }

  long delivered(const std::string& name) { return server->deliveredByName()["sonded " + name]; }

  mbus::ThinRunner loop;
  std::unique_ptr<testkit::NatsServer> server;
  const std::string nameA = "alpha" + std::to_string(getpid());
  const std::string nameB = "beta" + std::to_string(getpid());
  std::optional<Process> alpha, beta;
};

TEST_F(NatsBus, QueueGroupSharesCommandsAndAnswersEachOnce) {
  startTwo(server->url());
  const long a0 = delivered(nameA), b0 = delivered(nameB);
  auto client = connect(loop, server->url());
  ASSERT_TRUE(client);

  // Every command through the queue group, against closed ports and a
  // silent address of this test's own loopback address: each request has
  // exactly one reply, the one the command gives there.
  struct Case {
    uint32_t code;
    uint32_t status;
    const char* text;
  };
  const Case cases[] = {
      {CMD_TCP_PROBE, mbus::STATUS_FAILED, "connect: Connection refused"},
      {CMD_UDP_PROBE, mbus::STATUS_FAILED, "recv: Connection refused"},
      {CMD_NETBIOS_LOOKUP, mbus::STATUS_ERROR, "timeout"},
      {99, mbus::STATUS_ERROR, "unknown command"},
  };
  constexpr int kEach = 50;
  const uint32_t peer = testing_support::uniqueLoopback();
  struct Sent {
    const Case* c;
    int answers = 0;
    message reply;
  };
  std::vector<Sent> sent;
  for (int i = 0; i < kEach; ++i)
    for (const Case& c : cases) sent.push_back(Sent{&c, 0, message()});
  for (size_t i = 0; i < sent.size(); ++i) {
    message m = command(sent[i].c->code);
    m.insert<mbus::be32_id>(FLD_ADDRESS, peer);
    m.insert<u32_id>(FLD_PORT, 9);
    m.insert<u32_id>(FLD_TIMEOUT, 300);
    m.insert<string_id>(FLD_SEND1, "x");
    m.insert<string_id>(FLD_EXPECT1, "y");
    client->send(m, [&, i](message&& r) {
      ++sent[i].answers;
      sent[i].reply = std::move(r);
    });
  }
  // Command 4 is never answered: its datagrams arrive at a socket here.
  const int sink = testing_support::boundUdpSocket(peer, 0);
  constexpr int kDatagrams = 20;
  for (int i = 0; i < kDatagrams; ++i) {
    message m = command(CMD_SEND_DATAGRAM);
    m.insert<mbus::be32_id>(FLD_ADDRESS, peer);
    m.insert<u32_id>(FLD_PORT, testing_support::localPort(sink));
    m.insert<string_id>(FLD_PAYLOAD, "datagram " + std::to_string(i));
    client->send(m, nullptr);
  }
  runUntil(loop, [&] {
    for (auto& s : sent)
      if (s.answers == 0) return false;
    return true;
  });
  loop.runOnce(200);  // a second answer would show here
  for (size_t i = 0; i < sent.size(); ++i) {
    ASSERT_EQ(sent[i].answers, 1) << "request " << i;
    EXPECT_EQ(sent[i].reply.get<u32_id>(mbus::FLD_STATUS), sent[i].c->status) << "request " << i;
    EXPECT_EQ(sent[i].reply.get<string_id>(mbus::FLD_ERR_TEXT), sent[i].c->text)
        << "command " << sent[i].c->code;
  }
  std::set<std::string> payloads;
  std::string datagram;
  while (payloads.size() < kDatagrams && testing_support::receiveWithin(sink, datagram, 3000))
    payloads.insert(datagram);
  close(sink);
  EXPECT_EQ(payloads.size(), size_t(kDatagrams));
  EXPECT_EQ(payloads.count("datagram 0"), 1u);

  const long a = delivered(nameA) - a0, b = delivered(nameB) - b0;
  EXPECT_GT(a, 0);
  EXPECT_GT(b, 0);
  EXPECT_EQ(a + b, long(sent.size() + kDatagrams));
  EXPECT_TRUE(alpha->running());
  EXPECT_TRUE(beta->running());
}

TEST_F(NatsBus, InstanceSubjectReachesOnlyThatInstance) {
  startTwo(server->url());
  const long a0 = delivered(nameA), b0 = delivered(nameB);
  auto client = connect(loop, server->url() + "?instance=" + nameB);
  ASSERT_TRUE(client);
  EXPECT_EQ(static_cast<transport::NatsClient&>(*client).subject(), "sonde.cmd." + nameB);
  int answered = 0;
  for (int i = 0; i < 50; ++i)
    client->send(command(99), [&](message&& r) { answered += isUnknownCommand(r); });
  ASSERT_TRUE(runUntil(loop, [&] { return answered == 50; }));
  EXPECT_EQ(delivered(nameA) - a0, 0);
  EXPECT_EQ(delivered(nameB) - b0, 50);
}

// A plain libnats connection, as any other program on the bus would use.
struct RawConnection {
  explicit RawConnection(const std::string& url) {
    EXPECT_EQ(natsConnection_ConnectTo(&nc, url.c_str()), NATS_OK);
  }
  ~RawConnection() { natsConnection_Destroy(nc); }
  natsConnection* nc = nullptr;
};

TEST_F(NatsBus, BadAndUnanswerableMessages) {
  alpha = startService(nameA);
  ASSERT_TRUE(waitServing(server->url(), nameA)) << alpha->output();
  RawConnection raw(server->url());
  const std::string subject = "sonde.cmd." + nameA;

  struct Case {
    const char* what;
    std::string body;
    const char* text;
  };
  std::string wrongType;
  {
    message m = command(99);
    m.insert<string_id>(FLD_TIMEOUT, "soon");
    mbus::encodeMessage(m, wrongType);
  }
  std::string noCommand;
  mbus::encodeMessage(message(), noCommand);
  const Case cases[] = {
      {"not CBOR", "\xff\xff\xff", "bad message: "},
      {"no command field", noCommand, "bad message: missing command field"},
      {"timeout given as a text", wrongType, "bad message: "},
  };
  for (const Case& c : cases) {
    natsMsg* reply = nullptr;
    ASSERT_EQ(natsConnection_Request(&reply, raw.nc, subject.c_str(), c.body.data(),
                                     int(c.body.size()), 5000),
              NATS_OK)
        << c.what;
    message r;
    ASSERT_FALSE(mbus::decodeMessage(reinterpret_cast<const uint8_t*>(natsMsg_GetData(reply)),
                                     size_t(natsMsg_GetDataLength(reply)), r))
        << c.what;
    natsMsg_Destroy(reply);
    EXPECT_EQ(r.get<u32_id>(mbus::FLD_ERR_CODE), mbus::ERR_BAD_MESSAGE) << c.what;
    EXPECT_EQ(r.get<string_id>(mbus::FLD_ERR_TEXT).rfind(c.text, 0), 0u)
        << c.what << ": " << r.get<string_id>(mbus::FLD_ERR_TEXT);
  }

  // Without a reply subject: a bad message and an answerable command are
  // reported and dropped; command 4, which is never answered, is carried out.
  std::string cmd99, cmd4;
  mbus::encodeMessage(command(99), cmd99);
  message send = command(CMD_SEND_DATAGRAM);
  send.insert<mbus::be32_id>(FLD_ADDRESS, testing_support::uniqueLoopback());
  send.insert<u32_id>(FLD_PORT, 9);
  send.insert<string_id>(FLD_PAYLOAD, "x");
  mbus::encodeMessage(send, cmd4);
  ASSERT_EQ(natsConnection_Publish(raw.nc, subject.c_str(), "\xff", 1), NATS_OK);
  ASSERT_EQ(natsConnection_Publish(raw.nc, subject.c_str(), cmd99.data(), int(cmd99.size())),
            NATS_OK);
  ASSERT_EQ(natsConnection_Publish(raw.nc, subject.c_str(), cmd4.data(), int(cmd4.size())),
            NATS_OK);
  // A request after them comes back once they were handled.
  natsMsg* marker = nullptr;
  ASSERT_EQ(natsConnection_Request(&marker, raw.nc, subject.c_str(), cmd99.data(),
                                   int(cmd99.size()), 5000),
            NATS_OK);
  natsMsg_Destroy(marker);
  ASSERT_TRUE(alpha->waitForOutput("has no reply subject, dropped", 5s));
  const std::string out = alpha->output();
  EXPECT_NE(out.find("nats: bad message on " + subject + ": "), std::string::npos) << out;
  EXPECT_NE(out.find("nats: command 99 on " + subject + " has no reply subject, dropped"),
            std::string::npos)
      << out;
  EXPECT_EQ(out.find("command 4 on"), std::string::npos) << out;
  EXPECT_TRUE(alpha->running());
}

TEST_F(NatsBus, BrokerRestartMidRunLosesNoInstance) {
  startTwo(server->url());
  auto client = connect(loop, server->url(), 100);
  ASSERT_TRUE(client);
  auto& nats = static_cast<transport::NatsClient&>(*client);

  // Keeps 64 requests in flight; counts the answers of each request. While
  // the bus is down requests fail at once: refill then only every 10 ms.
  std::vector<int> answers;
  size_t ok = 0, lost = 0, inFlight = 0;
  bool sending = true;
  mbus::Timer pause;
  mbus::DeferredCall refill;
  std::function<void()> fill = [&] {
    for (size_t n = sending ? 64 - inFlight : 0; n > 0; --n) {
      const size_t i = answers.size();
      answers.push_back(0);
      ++inFlight;
      // A short time limit: requests sent before the services are back on
      // the restarted broker are dropped by it and given up 5 s later.
      message m = command(99);
      m.insert<u32_id>(FLD_TIMEOUT, 100);
      client->send(m, [&, i](message&& r) {
        ++answers[i];
        --inFlight;
        if (isUnknownCommand(r)) {
          ++ok;
          refill.schedule(loop);
        } else if (r.get<u32_id>(mbus::FLD_ERR_CODE) == transport::ERR_BUS_LOST) {
          ++lost;
          if (!pause.armed()) pause = mbus::Timer(loop, 1, [&] { fill(); });
        }
      });
    }
  };
  refill.setFunction([&] { fill(); });
  fill();
  ASSERT_TRUE(runUntil(loop, [&] { return ok >= 2000; }));
  server->kill();
  ASSERT_TRUE(runUntil(
      loop, [&] { return lost > 0; }, std::chrono::seconds(10)))
      << "the client did not see the broker go";
  runUntil(
      loop, [] { return false; }, std::chrono::milliseconds(1000));
  ASSERT_TRUE(server->start());
  const size_t okBefore = ok;
  ASSERT_TRUE(runUntil(
      loop, [&] { return ok >= okBefore + 2000; }, std::chrono::seconds(20)))
      << "requests did not resume: ok " << ok << " lost " << lost << " in flight " << inFlight
      << "\n"
      << alpha->output() << beta->output();
  sending = false;
  ASSERT_TRUE(runUntil(loop, [&] { return inFlight == 0; }));
  loop.runOnce(300);
  for (size_t i = 0; i < answers.size(); ++i) ASSERT_EQ(answers[i], 1) << "request " << i;
  EXPECT_EQ(nats.duplicateReplies(), 0u);
  EXPECT_TRUE(alpha->running()) << alpha->output();
  EXPECT_TRUE(beta->running()) << beta->output();
  // Both instances are back in the queue group and on their own subjects.
  EXPECT_TRUE(waitServing(server->url(), nameA));
  EXPECT_TRUE(waitServing(server->url(), nameB));
  EXPECT_NE(alpha->output().find("nats: reconnected to "), std::string::npos) << alpha->output();
}

TEST_F(NatsBus, SigtermFinishesWhatItHoldsAndExitsZero) {
  alpha = startService(nameA);
  ASSERT_TRUE(waitServing(server->url(), nameA));
  auto client = connect(loop, server->url() + "?instance=" + nameA, 60000);
  ASSERT_TRUE(client);
  // Lookups of a silent peer stay in the service until their timeout: the
  // short ones end within the stop's grace and answer "timeout", the long
  // ones are answered "service stopping". Unknown commands answer at once.
  enum Kind { kAtOnce, kShort, kLong };
  struct Sent {
    Kind kind;
    int answers = 0;
    uint32_t code = 0;
  };
  std::vector<Sent> sent;
  for (int i = 0; i < 300; ++i) sent.push_back(Sent{Kind(i % 3), 0, 0});
  size_t done = 0;
  for (size_t i = 0; i < sent.size(); ++i) {
    message m = sent[i].kind == kAtOnce ? command(99) : command(CMD_NETBIOS_LOOKUP);
    m.insert<mbus::be32_id>(FLD_ADDRESS, testing_support::uniqueLoopback());
    m.insert<u32_id>(FLD_TIMEOUT, sent[i].kind == kLong ? 60000 : 1500);
    client->send(m, [&, i](message&& r) {
      ++sent[i].answers;
      sent[i].code = r.get<u32_id>(mbus::FLD_ERR_CODE);
      ++done;
    });
  }
  runUntil(loop, [&] { return done >= sent.size() / 3; });
  // The client's loop keeps running meanwhile: it answers the server's PINGs.
  kill(alpha->pid(), SIGTERM);
  runUntil(
      loop, [&] { return !alpha->running(); }, std::chrono::seconds(15));
  EXPECT_EQ(alpha->wait(0ms), 0) << alpha->output();
  ASSERT_TRUE(runUntil(loop, [&] { return done == sent.size(); }));
  loop.runOnce(200);
  const uint32_t expected[] = {mbus::ERR_UNKNOWN_COMMAND, mbus::ERR_TIMEOUT,
                               mbus::ERR_SERVICE_STOPPING};
  for (size_t i = 0; i < sent.size(); ++i) {
    EXPECT_EQ(sent[i].answers, 1) << "request " << i;
    EXPECT_EQ(sent[i].code, expected[sent[i].kind]) << "request " << i;
  }
  EXPECT_NE(alpha->output().find("nats: stopping with 100 requests unfinished"), std::string::npos)
      << alpha->output();
}

// A broker that stops answering (frozen) cannot hold a stopping service:
// it waits a few seconds for the broker's word on its last replies, says
// how many bytes went unconfirmed, and exits 0 within the stop's bound.
TEST_F(NatsBus, SigtermWithAFrozenBrokerEndsWithinTheBoundAndSaysWhatWasNotSent) {
  alpha = startService(nameA);
  ASSERT_TRUE(waitServing(server->url(), nameA)) << alpha->output();
  const long before = delivered(nameA);
  auto client = connect(loop, server->url() + "?instance=" + nameA, 60000);
  ASSERT_TRUE(client);
  constexpr int kLookups = 100;  // held by the service until the stop answers them
  for (int i = 0; i < kLookups; ++i) {
    message m = command(CMD_NETBIOS_LOOKUP);
    m.insert<mbus::be32_id>(FLD_ADDRESS, testing_support::uniqueLoopback());
    m.insert<u32_id>(FLD_TIMEOUT, 60000);
    client->send(m, [](message&&) {});
  }
  ASSERT_TRUE(runUntil(loop, [&] { return delivered(nameA) - before >= kLookups; }));
  ASSERT_EQ(kill(server->pid(), SIGSTOP), 0);
  const auto start = std::chrono::steady_clock::now();
  kill(alpha->pid(), SIGTERM);
  const int status = alpha->wait(15s);
  const auto took = std::chrono::steady_clock::now() - start;
  kill(server->pid(), SIGCONT);
  EXPECT_EQ(status, 0) << alpha->output();
  // The stop's bound: 10 s from the signal.
  EXPECT_LT(took, 10500ms) << alpha->output();
  EXPECT_NE(alpha->output().find("nats: stopping without the broker's confirmation: "),
            std::string::npos)
      << alpha->output();
  EXPECT_NE(alpha->output().find(" bytes of replies may not have been sent"), std::string::npos)
      << alpha->output();
}

TEST_F(NatsBus, SigtermUnderLoadLeavesNoRequestUnanswered) {
  startTwo(server->url());
  auto client = connect(loop, server->url(), 1000);
  ASSERT_TRUE(client);
  // 1024 unknown commands in flight through the queue group while one
  // instance stops: the ones it took are answered by it, the rest by the
  // other; none is lost ("no reply from the bus").
  std::vector<int> answers;
  std::map<std::string, size_t> outcomes;
  size_t inFlight = 0, done = 0;
  bool sending = true;
  mbus::DeferredCall refill;
  std::function<void()> fill = [&] {
    while (sending && inFlight < 1024) {
      const size_t i = answers.size();
      answers.push_back(0);
      ++inFlight;
      message m = command(99);
      m.insert<u32_id>(FLD_TIMEOUT, 1000);
      client->send(m, [&, i](message&& r) {
        ++answers[i];
        --inFlight;
        ++done;
        ++outcomes[r.get<string_id>(mbus::FLD_ERR_TEXT)];
        refill.schedule(loop);
      });
    }
  };
  refill.setFunction([&] { fill(); });
  fill();
  ASSERT_TRUE(runUntil(loop, [&] { return done >= 20000; }));
  kill(alpha->pid(), SIGTERM);
  ASSERT_TRUE(runUntil(
      loop, [&] { return !alpha->running(); }, std::chrono::seconds(15)));
  EXPECT_EQ(alpha->wait(0ms), 0) << alpha->output();
  const size_t atStop = done;
  ASSERT_TRUE(runUntil(loop, [&] { return done >= atStop + 20000; }));
  sending = false;
  ASSERT_TRUE(runUntil(
      loop, [&] { return inFlight == 0; }, std::chrono::seconds(20)));
  for (size_t i = 0; i < answers.size(); ++i) ASSERT_EQ(answers[i], 1) << "request " << i;
  EXPECT_EQ(outcomes.size(), 1u);
  EXPECT_EQ(outcomes["unknown command"], answers.size());
  EXPECT_TRUE(beta->running());
}

TEST_F(NatsBus, CommandWaitsBrieflyForAServiceToSubscribe) {
  // Sent before any service listens: the server says nobody does, and the
  // client sends it again until the service is there.
  auto client = connect(loop, server->url() + "?instance=" + nameA);
  ASSERT_TRUE(client);
  std::optional<message> reply;
  client->send(command(99), [&](message&& r) { reply = std::move(r); });
  runUntil(
      loop, [] { return false; }, std::chrono::milliseconds(300));
  EXPECT_FALSE(reply);
  alpha = startService(nameA);
  ASSERT_TRUE(runUntil(loop, [&] { return reply.has_value(); }));
  EXPECT_TRUE(isUnknownCommand(*reply));
}

TEST_F(NatsBus, NoServiceListeningFailsWellBeforeTheTimeout) {
  auto client = connect(loop, server->url() + "?instance=nobody", 30000);
  ASSERT_TRUE(client);
  const auto start = std::chrono::steady_clock::now();
  message m = command(99);
  m.insert<u32_id>(FLD_TIMEOUT, 30000);
  auto r = ask(loop, *client, m, 15000);
  ASSERT_TRUE(r);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
  EXPECT_EQ(r->get<u32_id>(mbus::FLD_ERR_CODE), transport::ERR_BUS_LOST);
  EXPECT_EQ(r->get<string_id>(mbus::FLD_ERR_TEXT), "no service is listening on sonde.cmd.nobody");
}

TEST_F(NatsBus, ServerListReachesTheOneThatIsUp) {
  const std::string list = "nats://127.0.0.1:" + std::to_string(testkit::spareTcpPort()) +
                           ",127.0.0.1:" + std::to_string(server->port());
  alpha = Process::spawn({kSonded}, {{"SONDE_BUS", list}, {"SONDE_NAME", nameA}});
  ASSERT_TRUE(waitServing(list, nameA)) << alpha->output();
}

TEST(NatsConnect, UnreachableBrokerFailsWithinTheConnectTimeout) {
  mbus::ThinRunner loop;
  const int port = testkit::spareTcpPort();
  std::string error;
  const auto start = std::chrono::steady_clock::now();
  auto client = transport::connectClient(loop, "nats://127.0.0.1:" + std::to_string(port), error);
  EXPECT_FALSE(client);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  EXPECT_EQ(error.rfind("no NATS server answers", 0), 0u) << error;
}

TEST(NatsConnect, BadUrlsAreRejected) {
  mbus::ThinRunner loop;
  const char* bad[] = {"nats://",
                       "nats://127.0.0.1:0",
                       "nats://127.0.0.1:99999",
                       "nats://h:1,u:p@h:2",
                       "nats://h:1?instance=a.b",
                       "nats://h:1?x=1"};
  for (const char* url : bad) {
    std::string error;
    EXPECT_FALSE(transport::connectClient(loop, url, error)) << url;
    EXPECT_FALSE(error.empty()) << url;
  }
}

class NatsBusWithAuth : public NatsBus {
 protected:
  std::vector<std::string> serverArgs() override { return {"--user", "u", "--pass", "s3cret"}; }
  std::string serviceUrl() override { return server->url("u:s3cret"); }
};

TEST_F(NatsBusWithAuth, CredentialsInTheUrl) {
  alpha = startService(nameA);
  ASSERT_TRUE(waitServing(server->url("u:s3cret"), nameA)) << alpha->output();
  // The password never shows in the service's lines.
  EXPECT_EQ(alpha->output().find("s3cret"), std::string::npos) << alpha->output();
  EXPECT_NE(alpha->output().find("nats://u:***@127.0.0.1:"), std::string::npos);

  std::string error;
  for (const std::string& url : {server->url("u:wrong"), server->url()}) {
    EXPECT_FALSE(transport::connectClient(loop, url, error)) << url;
    EXPECT_EQ(error.rfind("authentication failed (Authorization Violation)", 0), 0u) << error;
  }
  auto cli = Process::spawn(
      {SONDE_BIN_DIR "/sonde", "--bus", server->url("u:wrong"), "call", "0xff0007=99"});
  EXPECT_EQ(cli.wait(10s), 2);
  EXPECT_NE(cli.output().find("authentication failed"), std::string::npos) << cli.output();

  auto badService =
      Process::spawn({kSonded}, {{"SONDE_BUS", server->url("u:wrong")}, {"SONDE_NAME", "x"}});
  EXPECT_EQ(badService.wait(10s), 2);
  EXPECT_NE(badService.output().find("authentication failed"), std::string::npos);
}

// A throw-away certificate for 127.0.0.1, made with openssl.
class NatsBusWithTls : public NatsBus {
 protected:
  void SetUp() override {
    auto r = testkit::run({"openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "1",
                           "-subj", "/CN=127.0.0.1", "-addext", "subjectAltName=IP:127.0.0.1",
                           "-keyout", dir.file("key.pem"), "-out", dir.file("cert.pem")});
    ASSERT_EQ(r.exitStatus, 0) << r.err;
    NatsBus::SetUp();
  }
  void TearDown() override { unsetenv("SONDE_NATS_CA"); }
  std::vector<std::string> serverArgs() override {
    return {"--tls", "--tlscert", dir.file("cert.pem"), "--tlskey", dir.file("key.pem")};
  }
  std::string tlsUrl() { return "tls://127.0.0.1:" + std::to_string(server->port()); }
  std::string serviceUrl() override { return tlsUrl(); }
  testkit::TempDir dir;
};

TEST_F(NatsBusWithTls, TlsUrlWithTheServersCertificate) {
  alpha = Process::spawn(
      {kSonded},
      {{"SONDE_BUS", tlsUrl()}, {"SONDE_NAME", nameA}, {"SONDE_NATS_CA", dir.file("cert.pem")}});
  // Without the certificate the client refuses the server.
  std::string error;
  EXPECT_FALSE(transport::connectClient(loop, tlsUrl(), error));
  EXPECT_NE(error.find("SSL handshake error"), std::string::npos) << error;
  setenv("SONDE_NATS_CA", dir.file("cert.pem").c_str(), 1);
  ASSERT_TRUE(waitServing(tlsUrl(), nameA)) << alpha->output();
  auto client = connect(loop, tlsUrl());
  ASSERT_TRUE(client);
  auto r = ask(loop, *client, command(99));
  ASSERT_TRUE(r);
  EXPECT_TRUE(isUnknownCommand(*r));
}

}  // namespace

// The runtime's NATS client against a real broker and a stand-in service (a
// plain libnats connection): it answers nothing inside send, may be
// destroyed from any of its callbacks, and runs no loop pass on its way out.
namespace {

// Users of the broker: "u" may do anything, "mute" may send no command.
const char* const kClientUsers =
    "authorization { users: [ { user: u, password: pw },\n"
    "  { user: mute, password: pw, permissions: { publish: { deny: \">\" } } } ] }\n";

class NatsClientLifetime : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(server.ready()) << server.log();
    EXPECT_EQ(natsConnection_SubscribeSync(&commands, service.nc, "sonde.cmd"), NATS_OK);
    EXPECT_EQ(natsConnection_Flush(service.nc), NATS_OK);
  }
  void TearDown() override { natsSubscription_Destroy(commands); }

  std::unique_ptr<transport::Client> connectAs(const std::string& user) {
    return connect(loop, server.url(user + ":pw"), 60000);
  }
  // The stand-in service takes n commands; their reply subjects.
  std::vector<std::string> take(int n) {
    std::vector<std::string> replyTo;
    for (int i = 0; i < n; ++i) {
      natsMsg* m = nullptr;
      if (natsSubscription_NextMsg(&m, commands, 5000) != NATS_OK) break;
      replyTo.push_back(natsMsg_GetReply(m));
      natsMsg_Destroy(m);
    }
    return replyTo;
  }

  testkit::TempDir dir;
  const std::string config = [this] {
    std::ofstream(dir.file("nats.conf")) << kClientUsers;
    return dir.file("nats.conf");
  }();
  testkit::NatsServer server{{"-c", config}};
  RawConnection service{server.url("u:pw")};
  natsSubscription* commands = nullptr;
  mbus::ThinRunner loop;
};

struct DestroyingCallbackCase {
  const char* name;
  enum { kServiceAnswersBoth, kBrokerGoes, kCommandsRefused } event;
  uint32_t code;  // the error code of the one answer made
};

const DestroyingCallbackCase kDestroyingCallbackCases[] = {
    // The second reply came in the same batch: it is dropped with the client.
    {"ReplyWithAnotherInTheSameBatch", DestroyingCallbackCase::kServiceAnswersBoth,
     mbus::ERR_UNKNOWN_COMMAND},
    // The connection's loss fails every request in flight at once.
    {"LossWithAnotherRequestInFlight", DestroyingCallbackCase::kBrokerGoes,
     transport::ERR_BUS_LOST},
    // So does the broker's refusal of the commands.
    {"RefusalWithAnotherRequestInFlight", DestroyingCallbackCase::kCommandsRefused,
     mbus::ERR_DENIED},
};

void PrintTo(const DestroyingCallbackCase& c, std::ostream* os) {
  *os << c.name;
}

class NatsClientDestroyedByItsCallback
    : public NatsClientLifetime,
      public ::testing::WithParamInterface<DestroyingCallbackCase> {};

TEST_P(NatsClientDestroyedByItsCallback, IsSafeFromInsideIt) {
  const DestroyingCallbackCase& c = GetParam();
  auto client = connectAs(c.event == DestroyingCallbackCase::kCommandsRefused ? "mute" : "u");
  ASSERT_TRUE(client);
  const auto answers =
      testing_support::answersToADestroyingCallback(loop, client, command(99), [&] {
        if (c.event == DestroyingCallbackCase::kServiceAnswersBoth) {
          const std::vector<std::string> replyTo = take(2);
          ASSERT_EQ(replyTo.size(), 2u);
          std::string body;
          mbus::encodeMessage(mbus::errorMsg(mbus::ERR_UNKNOWN_COMMAND, "unknown command"), body);
          for (const std::string& to : replyTo)
            natsConnection_Publish(service.nc, to.c_str(), body.data(), int(body.size()));
          natsConnection_Flush(service.nc);
        } else if (c.event == DestroyingCallbackCase::kBrokerGoes) {
          ASSERT_EQ(take(2).size(), 2u);
          server.kill();
        }
      });
  EXPECT_FALSE(client);
  ASSERT_EQ(answers.size(), 1u);
  EXPECT_EQ(answers[0].get<u32_id>(mbus::FLD_ERR_CODE), c.code)
      << answers[0].get<string_id>(mbus::FLD_ERR_TEXT);
}

INSTANTIATE_TEST_SUITE_P(NatsClientLifetime, NatsClientDestroyedByItsCallback,
                         ::testing::ValuesIn(kDestroyingCallbackCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(NatsClientLifetime, AFailureFoundInsideSendIsAnsweredOnALaterPass) {
  auto client = connectAs("mute");
  ASSERT_TRUE(client);
  std::optional<message> first;
  client->send(command(99), [&](message&& r) { first = std::move(r); });
  ASSERT_TRUE(runUntil(loop, [&] { return first.has_value(); }));
  ASSERT_EQ(first->get<u32_id>(mbus::FLD_ERR_CODE), mbus::ERR_DENIED);
  // The refusal is known now: the next command fails in send itself.
  bool inSend = true, answeredInSend = false;
  std::optional<message> second;
  client->send(command(99), [&](message&& r) {
    answeredInSend = inSend;
    second = std::move(r);
  });
  inSend = false;
  EXPECT_FALSE(second);
  loop.runOnce(0);
  ASSERT_TRUE(second);
  EXPECT_FALSE(answeredInSend);
  EXPECT_EQ(second->get<u32_id>(mbus::FLD_ERR_CODE), mbus::ERR_DENIED);
  // A client destroyed before that pass owes nothing any more.
  bool third = false;
  client->send(command(99), [&](message&&) { third = true; });
  client.reset();
  loop.runOnce(0);
  EXPECT_FALSE(third);
}

TEST_F(NatsClientLifetime, DestroyedWithOutputPendingRunsNoPassAndWaitsForNothing) {
  // To a subject nobody reads: what leaves is dropped by the broker.
  auto client = connect(loop, server.url("u:pw") + "?instance=nobody", 60000);
  ASSERT_TRUE(client);
  bool destroyed = false, laterRan = false;
  std::chrono::steady_clock::duration took{};
  // From a handler, as the sonde client would: a pass inside this one would
  // run the timer armed just before.
  mbus::Timer now(loop, 0, [&] {
    mbus::Timer later(loop, 0, [&] { laterRan = true; });
    // More than the socket takes at once.
    message big = command(99);
    big.insert<string_id>(FLD_PAYLOAD, std::string(64 << 10, 'x'));
    for (int i = 0; i < 256; ++i) client->send(big, [](message&&) {});
    ASSERT_FALSE(client->flushed());
    const auto start = std::chrono::steady_clock::now();
    client.reset();
    took = std::chrono::steady_clock::now() - start;
    destroyed = true;
    EXPECT_FALSE(laterRan);
  });
  ASSERT_TRUE(runUntil(loop, [&] { return destroyed; }));
  // libnats closing such a connection itself waits 500 ms for a PONG.
  EXPECT_LT(took, 400ms);
}

}  // namespace
