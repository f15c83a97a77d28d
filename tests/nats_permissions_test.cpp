// The least-privilege broker set-up shipped in packaging/: a real
// nats-server on that very file, the real sonded and sonde, and a second
// client user who tries to read and answer the first one's traffic.
#include <arpa/inet.h>
#include <crypt.h>
#include <gtest/gtest.h>
#include <nats/nats.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "mbus/codec.hpp"
#include "mbus/reserved.hpp"
#include "protocol/fields.hpp"
#include "support/fake_tcp_server.hpp"
#include "testkit/nats_server.hpp"
#include "testkit/process.hpp"
#include "testkit/temp_dir.hpp"
#include "testkit/wait.hpp"
#include "transport/nats/nats_url.hpp"

using testkit::Process;
using namespace std::chrono_literals;

namespace {

const std::string kBin = SONDE_BIN_DIR;
const std::string kConfig = SONDE_SOURCE_DIR "/packaging/nats-server.conf";

std::string slurp(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The shipped file holds bcrypt hashes of passwords nobody knows: the tests
// run on a copy with the hash of "<user>-pw" in place of each user's, as an
// operator puts in those of their own.
std::string withTestPasswords(const testkit::TempDir& dir) {
  std::string text = slurp(kConfig);
  for (const char* user : {"sonded", "alice", "bob"}) {
    std::smatch m;
    const std::regex entry(std::string("user: ") + user + R"(\s+password: ("[^"]*"))");
    if (!std::regex_search(text, m, entry)) {
      ADD_FAILURE() << "no password for " << user << " in " << kConfig;
      continue;
    }
    const char* salt = crypt_gensalt("$2b$", 4, nullptr, 0);
    const std::string hash = crypt((std::string(user) + "-pw").c_str(), salt);
    text.replace(m.position(1), m.length(1), '"' + hash + '"');
  }
  const std::string path = dir.file("nats-server.conf");
  std::ofstream(path) << text;
  return path;
}

std::string dotted(uint32_t address) {
  char text[INET_ADDRSTRLEN];
  inet_ntop(AF_INET, &address, text, sizeof text);
  return text;
}

// What a forger sends: a success reply, as a probe that passed would get.
std::string forgedSuccess() {
  mbus::message m;
  m.insert<mbus::u32_id>(mbus::FLD_STATUS, mbus::STATUS_OK);
  m.insert<mbus::u32_id>(FLD_ELAPSED, 1);
  std::string out;
  mbus::encodeMessage(m, out);
  return out;
}

// Another user of the broker, with a plain libnats connection: whatever it
// receives that carries a reply subject it answers at once with a forged
// success, and it records every error the server sends it.
class Intruder {
 public:
  explicit Intruder(const std::string& url) {
    natsOptions* opts = nullptr;
    natsOptions_Create(&opts);
    natsOptions_SetURL(opts, url.c_str());
    natsOptions_SetErrorHandler(opts, onError, this);
    EXPECT_EQ(natsConnection_Connect(&nc_, opts), NATS_OK) << url;
    natsOptions_Destroy(opts);
  }
  ~Intruder() {
    for (natsSubscription* s : subs_) natsSubscription_Destroy(s);
    natsConnection_Destroy(nc_);
  }

  void subscribe(const std::string& subject) {
    natsSubscription* sub = nullptr;
    ASSERT_EQ(natsConnection_Subscribe(&sub, nc_, subject.c_str(), onMsg, this), NATS_OK);
    subs_.push_back(sub);
  }
  void forge(const std::string& subject) {
    const std::string body = forgedSuccess();
    EXPECT_EQ(natsConnection_Publish(nc_, subject.c_str(), body.data(), int(body.size())), NATS_OK);
  }
  // True once the server said it refused this subscribe or publish.
  bool refused(const std::string& what, const std::string& subject,
               std::chrono::milliseconds limit = 5s) {
    const std::string line = "Permissions Violation for " + what + " to \"" + subject + "\"";
    return testkit::waitUntil(
        [&] {
          std::lock_guard lock(mu_);
          for (const std::string& e : errors_)
            if (e.find(line) != std::string::npos) return true;
          return false;
        },
        limit);
  }
  int received() const { return received_; }

 private:
  static void onMsg(natsConnection*, natsSubscription*, natsMsg* m, void* closure) {
    auto* self = static_cast<Intruder*>(closure);
    ++self->received_;
    if (const char* reply = natsMsg_GetReply(m); reply && *reply) self->forge(reply);
    natsMsg_Destroy(m);
  }
  static void onError(natsConnection* nc, natsSubscription*, natsStatus, void* closure) {
    auto* self = static_cast<Intruder*>(closure);
    const char* text = nullptr;
    natsConnection_GetLastError(nc, &text);
    std::lock_guard lock(self->mu_);
    self->errors_.push_back(text ? text : "");
  }

  natsConnection* nc_ = nullptr;
  std::vector<natsSubscription*> subs_;
  std::atomic<int> received_{0};
  std::mutex mu_;
  std::vector<std::string> errors_;
};

class LeastPrivilege : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(server.ready()) << server.log();
    service.emplace(Process::spawn(
        {kBin + "/sonded"}, {{"SONDE_BUS", server.url("sonded:sonded-pw")}, {"SONDE_NAME", name}}));
    ASSERT_TRUE(testkit::waitServing(alice)) << service->output() << server.log();
  }

  // The subscription to alice's inbox, "_INBOX_alice.<token>.*", from the
  // server's monitoring; empty until it is there.
  std::string aliceInbox() const {
    auto j = nlohmann::json::parse(server.monitor("/connz?subs=1&limit=1024"), nullptr, false);
    if (j.is_discarded() || !j.contains("connections")) return {};
    for (auto& c : j["connections"])
      if (c.contains("subscriptions_list"))
        for (auto& s : c["subscriptions_list"])
          if (s.get<std::string>().rfind("_INBOX_alice.", 0) == 0) return s.get<std::string>();
    return {};
  }

  testkit::TempDir dir;
  testkit::NatsServer server{{"-c", withTestPasswords(dir)}};
  const std::string alice = server.url("alice:alice-pw") + "?inbox=_INBOX_alice";
  const std::string bob = server.url("bob:bob-pw");
  const std::string name = "lp" + std::to_string(getpid());
  std::optional<Process> service;
};

TEST_F(LeastPrivilege, ServiceAnswersAClientThroughItsOwnInbox) {
  testing_support::FakeTcpServer open([](testing_support::PeerConnection& c) { c.drain(); });
  const std::string target = dotted(open.address()) + ":" + std::to_string(open.port());
  const std::string plain = server.url("alice:alice-pw");
  struct Case {
    std::string url;
    testkit::Env env;
    int exit;
    const char* shows;
  } cases[] = {
      {alice, {}, 0, "\"status\":\"ok\""},
      {plain, {{"SONDE_NATS_INBOX", "_INBOX_alice"}}, 0, "\"status\":\"ok\""},
      // The URL's prefix wins over the environment's.
      {alice, {{"SONDE_NATS_INBOX", "_INBOX_bob"}}, 0, "\"status\":\"ok\""},
      // The default inbox is not alice's to read: refused by the server,
      // reported at once rather than at the deadline.
      {plain, {}, 1, "not permitted to read replies under _INBOX:"},
      {server.url("alice:alice-pw") + "?inbox=_INBOX_bob",
       {},
       1,
       "not permitted to read replies under _INBOX_bob:"},
      // One service by name: its own subject is open to clients too.
      {alice + "&instance=" + name, {}, 0, "\"status\":\"ok\""},
  };
  for (const Case& c : cases) {
    auto sonde = Process::spawn(
        {kBin + "/sonde", "--bus", c.url, "--json", "--timeout", "20s", "tcp", target}, c.env);
    EXPECT_EQ(sonde.wait(15s), c.exit) << c.url << "\n" << sonde.output();
    EXPECT_NE(sonde.output().find(c.shows), std::string::npos) << c.url << "\n" << sonde.output();
  }
}

TEST_F(LeastPrivilege, AnotherUserCanNeitherReadNorAnswerForAlice) {
  Intruder intruder(bob);
  // One at a time: libnats keeps only the last error's text.
  for (const char* subject : {"sonde.cmd", "sonde.cmd.*", "_INBOX_alice.>", "_INBOX.>", ">"}) {
    intruder.subscribe(subject);
    EXPECT_TRUE(intruder.refused("Subscription", subject)) << subject;
  }
  intruder.subscribe("_INBOX_bob.>");  // its own: allowed

  // A peer that accepts and stays silent: the real result is a timeout
  // (exit 1) two seconds later, long after any forgery would have come.
  testing_support::FakeTcpServer silent([](testing_support::PeerConnection& c) { c.drain(); });
  auto sonde = Process::spawn({kBin + "/sonde", "--bus", alice, "--json", "--timeout", "2s", "tcp",
                               dotted(silent.address()) + ":" + std::to_string(silent.port()),
                               "--expect1", "hello"});
  // Even told where alice's replies go, bob may not publish there.
  std::string inbox;
  EXPECT_TRUE(testkit::waitUntil([&] { return !(inbox = aliceInbox()).empty(); }, 5s))
      << server.monitor("/connz?subs=1");
  if (!inbox.empty()) {
    const std::string firstReply = inbox.substr(0, inbox.size() - 1) + "1";
    intruder.forge(firstReply);
    EXPECT_TRUE(intruder.refused("Publish", firstReply));
  }

  EXPECT_EQ(sonde.wait(20s), 1) << sonde.output();
  auto j =
      nlohmann::json::parse(sonde.output().substr(0, sonde.output().find('\n')), nullptr, false);
  ASSERT_FALSE(j.is_discarded()) << sonde.output();
  EXPECT_EQ(j.value("status", ""), "timeout") << sonde.output();
  EXPECT_EQ(intruder.received(), 0);
  EXPECT_FALSE(intruder.refused("Subscription", "_INBOX_bob.>", 0ms));
}

// A user who may read its inbox but send no command: each command fails at
// once with the server's refusal, not at its deadline (with no service
// subscribed either, the refused publish never comes back as "no
// responders").
TEST(NatsRefusal, CommandsTheUserMayNotSendFailAtOnce) {
  testkit::TempDir dir;
  std::ofstream(dir.file("watcher.conf"))
      << "authorization { users: [ { user: watcher, password: pw, permissions: {\n"
         "  publish: { deny: \">\" }, subscribe: { allow: [\"_INBOX_w.>\"] } } } ] }\n";
  testkit::NatsServer server({"-c", dir.file("watcher.conf")});
  ASSERT_TRUE(server.ready()) << server.log();
  auto sonde =
      Process::spawn({kBin + "/sonde", "--bus", server.url("watcher:pw") + "?inbox=_INBOX_w",
                      "--timeout", "20s", "call", "0xff0007=99"});
  EXPECT_EQ(sonde.wait(15s), 1) << sonde.output();
  EXPECT_NE(sonde.output().find("bus: not permitted to send commands on sonde.cmd"),
            std::string::npos)
      << sonde.output();
}

// A service the broker will not let work stops with exit status 2 and one
// line on standard error (so that its supervisor starts it again and the
// operator sees why), whether the broker refuses its subscription at start
// or, after a restart with another configuration, its subscription or its
// password when it reconnects.
struct RefusedServiceCase {
  const char* name;
  const char* before;  // the broker's users, "" when the service is refused from the start
  const char* after;
  const char* line;  // what the line on standard error says
};

const char* const kServiceUser = "authorization { users: [ { user: svc, password: pw } ] }\n";
const char* const kNoQueueSubscription =
    "authorization { users: [ { user: svc, password: pw, permissions: {\n"
    "  subscribe: { deny: \"sonde.cmd\" } } } ] }\n";
const char* const kOtherPassword =
    "authorization { users: [ { user: svc, password: changed } ] }\n";

const RefusedServiceCase kRefusedServiceCases[] = {
    {"SubscriptionAtStart", "", kNoQueueSubscription,
     "sonded: nats: not permitted to take commands: Permissions Violation for Subscription to "
     "\"sonde.cmd\""},
    {"SubscriptionAfterReconnect", kServiceUser, kNoQueueSubscription,
     "sonded: nats: not permitted to take commands: Permissions Violation for Subscription to "
     "\"sonde.cmd\""},
    {"PasswordAfterReconnect", kServiceUser, kOtherPassword,
     "sonded: nats: the broker refused the credentials: Authorization Violation"},
};

void PrintTo(const RefusedServiceCase& c, std::ostream* os) {
  *os << c.name;
}

class RefusedService : public ::testing::TestWithParam<RefusedServiceCase> {};

TEST_P(RefusedService, StopsWithStatusTwoAndOneLineOnStandardError) {
  const RefusedServiceCase& c = GetParam();
  testkit::TempDir dir;
  const std::string config = dir.file("nats.conf");
  std::ofstream(config) << (*c.before ? c.before : c.after);
  testkit::NatsServer server({"-c", config});
  ASSERT_TRUE(server.ready()) << server.log();
  const std::string name = "refused" + std::to_string(getpid());
  auto service = Process::spawn({kBin + "/sonded"},
                                {{"SONDE_BUS", server.url("svc:pw")}, {"SONDE_NAME", name}},
                                testkit::Output::Separate);
  if (*c.before) {
    ASSERT_TRUE(service.waitForOutput("nats: serving")) << service.output() << service.errors();
    server.kill();
    std::ofstream(config) << c.after;
    ASSERT_TRUE(server.start()) << server.log();
  }
  EXPECT_EQ(service.wait(15s), 2) << service.output() << service.errors();
  const std::string errors = service.errors();
  EXPECT_EQ(errors.rfind(c.line, 0), 0u) << errors;
  EXPECT_EQ(std::count(errors.begin(), errors.end(), '\n'), 1) << errors;
}

INSTANTIATE_TEST_SUITE_P(NatsRefusal, RefusedService, ::testing::ValuesIn(kRefusedServiceCases),
                         [](const auto& info) { return std::string(info.param.name); });

// The check the file's comment and docs/nats.md give passes on the file as
// shipped, with nothing in the environment: it names no variable and holds
// no password, only a bcrypt hash for every user.
TEST(ShippedNatsConfig, ChecksAsShippedAndHoldsOnlyHashes) {
  auto r = testkit::run({"nats-server", "-c", kConfig, "-t"});
  EXPECT_EQ(r.exitStatus, 0) << r.out << r.err;
  EXPECT_NE((r.out + r.err).find("is valid"), std::string::npos) << r.out << r.err;
  const std::string text = slurp(kConfig);
  const std::regex password(R"(password:\s*(\S+))");
  const std::regex bcrypt(R"("\$2[aby]\$[0-9]{2}\$[./A-Za-z0-9]{53}")");
  int users = 0;
  for (auto it = std::sregex_iterator(text.begin(), text.end(), password);
       it != std::sregex_iterator(); ++it, ++users)
    EXPECT_TRUE(std::regex_match((*it)[1].str(), bcrypt)) << (*it)[0];
  EXPECT_EQ(users, 3);
}

TEST(NatsUrlInbox, PrefixParsedAndChecked) {
  struct Case {
    const char* url;
    bool ok;
    const char* inbox;
  } cases[] = {
      {"nats://h:1?inbox=_INBOX_alice", true, "_INBOX_alice"},
      {"nats://u:p@h:1?instance=one&inbox=team.alice", true, "team.alice"},
      {"nats://h:1", true, ""},
      {"nats://h:1?inbox=", false, ""},
      {"nats://h:1?inbox=a.*", false, ""},
      {"nats://h:1?inbox=a.>", false, ""},
      {"nats://h:1?inbox=a..b", false, ""},
      {"nats://h:1?inbox=a.", false, ""},
      {"nats://h:1?inbox=a b", false, ""},
  };
  for (const Case& c : cases) {
    transport::NatsUrl url;
    std::string error;
    EXPECT_EQ(transport::parseNatsUrl(c.url, url, error), c.ok) << c.url << ": " << error;
    if (c.ok) {
      EXPECT_EQ(url.inbox, c.inbox) << c.url;
    } else {
      EXPECT_FALSE(error.empty()) << c.url;
    }
  }
  // The shown URL keeps the parameters and masks the password.
  transport::NatsUrl url;
  std::string error;
  ASSERT_TRUE(transport::parseNatsUrl("nats://u:secret@h:1?inbox=_INBOX_u", url, error));
  EXPECT_EQ(url.shown, "nats://u:***@h:1?inbox=_INBOX_u");
}

}  // namespace
