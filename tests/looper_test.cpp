// The Looper: policy check before handleCmd, the runtime's own answers, and
// a clean end of the real service on SIGTERM and SIGINT.
#include "mbus/looper.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <vector>

#include "mbus/errors.hpp"
#include "mbus/reserved.hpp"
#include "protocol/fields.hpp"
#include "support/loop_check.hpp"
#include "support/message_print.hpp"
#include "support/process.hpp"
#include "support/unix_peer.hpp"
#include "testkit/temp_dir.hpp"
#include "testkit/wait.hpp"

using mbus::message;
using mbus::string_id;
using mbus::u32_id;
using namespace testing_support;
using testkit::TempDir;
using testkit::waitForUnixSocket;

namespace {

// A sender as a transport would present it: granted bits and a reply box.
class TestRoute : public mbus::ReplyRoute {
 public:
  // The granted bits are handed back unchanged by permissions(), so each policy case controls
  // exactly what the check sees for this sender.
  explicit TestRoute(uint32_t perms) : perms_(perms) {}
  // Every reply is kept in arrival order, so a test can count answers and read each one; the
  // request it answers is not looked at.
  void deliver(const message&, message&& reply) override { replies.push_back(std::move(reply)); }
  uint32_t permissions() const override { return perms_; }
  std::vector<message> replies;

 private:
  uint32_t perms_;
};

// Records each command that reaches handleCmd, answers command 1 itself with an empty message, and
// leaves every other command to the base class, which the unknown-code test shows answering with
// ERR_UNKNOWN_COMMAND.
class RecordingLooper : public mbus::Looper {
 public:
  RecordingLooper() : mbus::Looper(0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0) {}
  void handleCmd(const message& msg, unsigned arg) override {
    // The command is recorded before any answer, so an empty list after a denied dispatch shows
    // that the policy check stopped it before handleCmd.
    handled.push_back(msg.get<u32_id>(FLD_CMD));
    if (msg.get<u32_id>(FLD_CMD) == 1) return replyMessage(msg, message{});
    mbus::Looper::handleCmd(msg, arg);
  }
  std::vector<uint32_t> handled;
};

// One policy case: the bits the sender holds, the command it sends, and whether the table should
// let it through.
struct PolicyCase {
  const char* name;
  uint32_t granted;
  uint32_t cmd;
  bool allowed;
};

// The bits are tested from both sides: 0x600 passes for command 1, while 0x200, a part of it, and
// 0x1ff, which shares no bit with it, both fail.
const PolicyCase kPolicyCases[] = {
    {"NoBitsDeniedProbe", 0, 1, false},          {"PartialBitsDenied", 0x200, 1, false},
    {"OtherBitsDenied", 0x1ff, 3, false},        {"ExactBitsAllowed", 0x600, 1, true},
    {"MoreBitsAllowed", 0x7ff, 3, true},         {"AllBitsAllowed", mbus::ALL_PERMISSIONS, 4, true},
    {"CommandWithoutPolicyIsOpen", 0, 99, true}, {"ZeroPolicyIsOpen", 0, 5, true},
};

// Lets gtest print a failing case by its name rather than as raw bytes.
void PrintTo(const PolicyCase& c, std::ostream* os) {
  *os << c.name;
}

class Policies : public ::testing::TestWithParam<PolicyCase> {};

TEST_P(Policies, DeniedCommandsGetPermissionDeniedAndNeverReachHandleCmd) {
  RecordingLooper looper;
  testing_support::LoopEndsEmpty ends{looper};
  // Commands 1 to 4 get PROBE_POLICY and 5 gets policy 0; 99 has no entry. The cases expect both 5
  // and 99 to be open to a sender with no bits.
  for (uint32_t cmd : {1, 2, 3, 4}) looper.policyTable().set_policy(cmd, PROBE_POLICY);
  looper.policyTable().set_policy(5, 0);
  auto route = std::make_shared<TestRoute>(GetParam().granted);
  message msg;
  msg.insert<u32_id>(FLD_CMD, GetParam().cmd);
  msg.setRoute(route);
  // The table is asked directly as well as through dispatch, so a failure shows whether the table
  // or the dispatch path disagrees.
  EXPECT_EQ(looper.policyTable().is_allowed(msg), GetParam().allowed);
  looper.dispatchMessage(msg);
  // Exactly one reply either way: a denial takes the place of the handler's answer and is never
  // sent in addition to it.
  ASSERT_EQ(route->replies.size(), 1u);
  if (GetParam().allowed) {
    EXPECT_EQ(looper.handled, std::vector<uint32_t>{GetParam().cmd});
    EXPECT_NE(route->replies[0].get<u32_id>(mbus::FLD_ERR_CODE), mbus::ERR_DENIED);
  } else {
    EXPECT_TRUE(looper.handled.empty());
    EXPECT_EQ(route->replies[0], mbus::errorMsg(mbus::ERR_DENIED, "permission denied"));
  }
}

// The case names become the test names, so they must stay unique and usable as gtest identifiers.
INSTANTIATE_TEST_SUITE_P(Looper, Policies, ::testing::ValuesIn(kPolicyCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(Looper, RuntimeAnswersUnknownCodesIncludingAMissingCommand) {
  RecordingLooper looper;
  testing_support::LoopEndsEmpty ends{looper};
  auto route = std::make_shared<TestRoute>(mbus::ALL_PERMISSIONS);
  // 0 and 0xffffffff are the two ends of the u32 range.
  for (uint32_t cmd : {0u, 2u, 99u, 0xffffffffu}) {
    message msg;
    msg.insert<u32_id>(FLD_CMD, cmd);
    msg.setRoute(route);
    looper.dispatchMessage(msg);
  }
  // An absent field reads as 0 through get<u32_id>, so this must be answered the same way as
  // command 0.
  message bare;  // no FLD_CMD at all
  bare.setRoute(route);
  looper.dispatchMessage(bare);
  // Four coded commands plus the bare message give five replies.
  ASSERT_EQ(route->replies.size(), 5u);
  for (auto& r : route->replies)
    EXPECT_EQ(r, mbus::errorMsg(mbus::ERR_UNKNOWN_COMMAND, "unknown command"));
}

TEST(Looper, ReplyCarriesAStatusAlwaysAndGoesNowhereWithoutARoute) {
  RecordingLooper looper;
  testing_support::LoopEndsEmpty ends{looper};
  auto route = std::make_shared<TestRoute>(mbus::ALL_PERMISSIONS);
  message req;
  req.setRoute(route);
  message plain;
  plain.insert<string_id>(FLD_NAME, "N");
  looper.replyMessage(req, plain);
  looper.replyMessage(req, mbus::failedMsg("x"));
  ASSERT_EQ(route->replies.size(), 2u);
  // The default of 99 makes a missing status fail this check instead of reading as zero.
  EXPECT_EQ(route->replies[0].get<u32_id>(mbus::FLD_STATUS, 99), mbus::STATUS_OK);
  EXPECT_EQ(route->replies[0].get<string_id>(FLD_NAME), "N");
  EXPECT_EQ(route->replies[1].get<u32_id>(mbus::FLD_STATUS), mbus::STATUS_FAILED);
  // With no route there is nowhere to deliver the reply; the call only has to return.
  looper.replyMessage(message{}, plain);  // no sender: dropped
}

// The real service on its own socket: serving, then a signal.
class ServiceSignal : public ::testing::TestWithParam<int> {};

// The round trip proves the service answers before the signal. stop() must then report exit status
// 0, the client must see the peer close, and the socket file must be gone.
TEST_P(ServiceSignal, EndsRunCleanlyWithStatusZeroAndRemovesItsSocket) {
  UnixSonded sonded;
  testkit::Process& service = sonded.process();
  ASSERT_TRUE(sonded.serving()) << service.output();
  const std::string& sock = sonded.socket();
  {
    RawUnixClient client(sock);
    ASSERT_TRUE(client.connected());
    message m;
    m.insert<u32_id>(FLD_CMD, 99);
    ASSERT_TRUE(client.send(m));
    auto reply = client.read();
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->get<string_id>(mbus::FLD_ERR_TEXT), "unknown command");
    EXPECT_EQ(service.stop(GetParam()), 0) << service.output();
    EXPECT_TRUE(client.closedByPeer());
  }
  EXPECT_FALSE(std::filesystem::exists(sock));
}

// sigabbrev_np gives the signal's name without the SIG prefix, so the tests end in TERM and INT.
INSTANTIATE_TEST_SUITE_P(Looper, ServiceSignal, ::testing::Values(SIGTERM, SIGINT),
                         [](const auto& info) { return std::string(sigabbrev_np(info.param)); });

// What a reload (ExecReload=) sends: with no module file to read again it
// changes nothing, and never ends the service.
TEST(Looper, HangupWithoutHttpKeepsServing) {
  UnixSonded sonded;
  testkit::Process& service = sonded.process();
  ASSERT_TRUE(sonded.serving()) << service.output();
  // After the hangup, two fresh connections must each still get an answer, which shows the service
  // neither ended nor stopped accepting.
  ASSERT_EQ(kill(service.pid(), SIGHUP), 0);
  for (int round = 0; round < 2; ++round) {
    RawUnixClient client(sonded.socket());
    ASSERT_TRUE(client.connected()) << round;
    message m;
    m.insert<u32_id>(FLD_CMD, 99);
    ASSERT_TRUE(client.send(m));
    auto reply = client.read();
    ASSERT_TRUE(reply) << round;
    EXPECT_EQ(reply->get<string_id>(mbus::FLD_ERR_TEXT), "unknown command");
  }
  EXPECT_EQ(service.stop(SIGTERM), 0) << service.output();
}

TEST(Looper, SecondServiceOnALiveSocketExitsWithStatusTwo) {
  UnixSonded sonded;
  testkit::Process& first = sonded.process();
  ASSERT_TRUE(sonded.serving()) << first.output();
  const std::string& sock = sonded.socket();
  // The second service must give up with status 2 and say "in use" without taking the path away,
  // which the client below checks by still being served.
  auto second = startSonded(sock);
  EXPECT_EQ(second.wait(), 2);
  EXPECT_NE(second.output().find("in use"), std::string::npos) << second.output();
  RawUnixClient client(sock);  // the first one still serves
  message m;
  m.insert<u32_id>(FLD_CMD, 99);
  ASSERT_TRUE(client.send(m));
  EXPECT_TRUE(client.read());
  EXPECT_EQ(first.stop(SIGTERM), 0);
}

TEST(Looper, StaleSocketFileIsReplaced) {
  TempDir dir;
  const std::string sock = dir.file("bus.sock");
  {
    auto crashed = startSonded(sock);
    ASSERT_TRUE(waitForUnixSocket(sock));
    // SIGKILL allows no clean-up, so the socket file stays behind, and stop() reports 128 plus the
    // signal number.
    EXPECT_EQ(crashed.stop(SIGKILL), 128 + SIGKILL);
  }
  ASSERT_TRUE(std::filesystem::exists(sock));  // left behind
  auto service = startSonded(sock);
  ASSERT_TRUE(waitForUnixSocket(sock)) << service.output();
  EXPECT_EQ(service.stop(SIGTERM), 0);
}

}  // namespace

namespace {

TEST(Looper, SignalRightAfterTheSocketAppearsStillEndsCleanly) {
  // The client stops the service the moment it can connect: the signal
  // must already be the loop's, not the default action.
  for (int round = 0; round < 10; ++round) {
    TempDir dir;
    const std::string sock = dir.file("bus.sock");
    auto service = startSonded(sock);
    const auto end = std::chrono::steady_clock::now() + 10s;
    // Each try builds and drops a client until one connects or ten seconds pass; the ten rounds
    // repeat this race.
    while (!RawUnixClient(sock).connected() && std::chrono::steady_clock::now() < end) {
    }
    // Had SIGTERM still had its default action, the process would die by the signal and stop()
    // would report 128 + 15 = 143, not 0.
    ASSERT_EQ(service.stop(SIGTERM), 0) << "round " << round;
    EXPECT_FALSE(std::filesystem::exists(sock));
  }
}

}  // namespace
