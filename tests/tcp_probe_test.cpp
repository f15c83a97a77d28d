#include "probe/tcp_probe.hpp"

#include <gtest/gtest.h>
#include <re2/re2.h>
#include <sys/epoll.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "protocol/fields.hpp"
#include "support/fake_tcp_server.hpp"
#include "support/fatal_calls.hpp"
#include "support/harness.hpp"
#include "support/probe_messages.hpp"
#include "testkit/process.hpp"

using testing_support::ClosedPort;
using testing_support::describeReply;
using testing_support::FakeTcpServer;
using testing_support::PeerConnection;
using testing_support::probeCommand;
using testing_support::ProbeScript;
using testing_support::ServiceHarness;
using namespace std::string_literals;
using namespace std::chrono_literals;

namespace {

// What the fake peer does: send `banner` on accept, then for each
// (needle, answer) in turn wait until needle has arrived and send answer,
// then end as `ending` says.
enum class Ending { Drain, Close, Reset };
struct Peer {
  std::string banner;
  std::vector<std::pair<std::string, std::string>> answers;
  Ending ending = Ending::Drain;
  bool inPieces = false;
};

FakeTcpServer::Session sessionFor(Peer peer) {
  return [peer](PeerConnection& c) {
    auto say = [&](const std::string& s) { peer.inPieces ? c.sendInPieces(s) : c.send(s); };
    if (!peer.banner.empty()) say(peer.banner);
    for (const auto& [needle, answer] : peer.answers) {
      if (!c.readUntil(needle)) break;
      say(answer);
    }
    if (peer.ending == Ending::Drain) c.drain();
    if (peer.ending == Ending::Reset) c.reset();
  };
}

std::string reErrorOf(const std::string& pattern) {
  RE2::Options quiet(RE2::Latin1);
  quiet.set_log_errors(false);
  return RE2(pattern, quiet).error();
}

struct ScriptCase {
  const char* name;
  Peer peer;
  ProbeScript script;
  std::string outcome;       // as describeReply gives it
  std::string peerReceived;  // everything the peer got from the probe
};

void PrintTo(const ScriptCase& c, std::ostream* os) {
  *os << c.name;
}

class TcpProbeScript : public ::testing::TestWithParam<ScriptCase> {};

TEST_P(TcpProbeScript, RunsItsStepsAgainstAFakePeer) {
  const ScriptCase& c = GetParam();
  FakeTcpServer server(sessionFor(c.peer));
  ServiceHarness h;
  h.send(probeCommand(CMD_TCP_PROBE, server.address(), server.port(), c.script));
  ASSERT_TRUE(h.waitReplies(1));
  EXPECT_EQ(describeReply(h.replies()[0], CMD_TCP_PROBE), c.outcome);
  // The probe has closed its connection with its reply, so the session ends.
  ASSERT_TRUE(server.waitSessions(1));
  EXPECT_EQ(server.received(), c.peerReceived);
  h.runFor(50ms);
  EXPECT_EQ(h.replies().size(), 1u);
}

const std::string kBanner = "220 sonde test ready\r\n";

INSTANTIATE_TEST_SUITE_P(
    Steps, TcpProbeScript,
    ::testing::Values(
        // No patterns: send1 on connect, step 0 passes on the connect report,
        // send2 follows, and send3 is never sent.
        ScriptCase{
            "NoPatterns", {}, {.send1 = "one", .send2 = "two", .send3 = "three"}, "ok", "onetwo"},
        ScriptCase{"OnlyExpect1",
                   {.banner = kBanner},
                   {.expect1 = "^220 ", .send2 = "QUIT\r\n", .send3 = "never"},
                   "ok",
                   "QUIT\r\n"},
        ScriptCase{
            "ThreeSteps",
            {.banner = kBanner, .answers = {{"A", "ra\r\n"}, {"B", "rb\r\n"}}},
            {.expect1 = "220", .send2 = "A", .expect2 = "^ra\r\n$", .send3 = "B", .expect3 = "rb"},
            "ok",
            "AB"},
        // Expect1 empty: send2 goes out right behind send1 on the connect report.
        ScriptCase{"Expect1EmptyExpect2Set",
                   {.answers = {{"12", "r12"}}},
                   {.send1 = "1", .send2 = "2", .expect2 = "r12"},
                   "ok",
                   "12"},
        // Expect2 empty: pattern 3 and send3 are never used.
        ScriptCase{"Expect2EmptyExpect3Unused",
                   {.banner = kBanner},
                   {.expect1 = "220", .send2 = "x", .send3 = "three", .expect3 = "never"},
                   "ok",
                   "x"},
        ScriptCase{"SkipFirstExpect",
                   {.answers = {{"A", "ra"}}},
                   {.expect1 = "never", .send2 = "A", .expect2 = "ra", .skipFirstExpect = true},
                   "ok",
                   "A"},
        ScriptCase{
            "NoInitialSend",
            {.banner = kBanner, .answers = {{"A", "ra"}}},
            {.send1 = "S1", .expect1 = "220", .send2 = "A", .expect2 = "ra", .noInitialSend = true},
            "ok",
            "A"},
        // A pattern the empty text satisfies passes step 0 on the connect
        // report, although this peer never says anything.
        ScriptCase{
            "EmptyTextPatternPassesOnConnect", {}, {.expect1 = "x*", .send2 = "go"}, "ok", "go"},
        // Answers to two steps in one chunk: the chunk passes step 0 and is
        // cleared with it, so step 1 waits for more, which never comes.
        ScriptCase{"TwoStepsInOneChunkClearsTheRest",
                   {.banner = kBanner + "ra\r\n"},
                   {.expect1 = "220", .send2 = "A", .expect2 = "ra", .timeoutMs = 400},
                   "timeout",
                   "A"},
        // Each one-byte chunk retests everything received in the step.
        ScriptCase{"PatternSplitOverChunks",
                   {.banner = "+PONG\r\n", .inPieces = true},
                   {.send1 = "PING\r\n", .expect1 = "\\+PONG\r\n"},
                   "ok",
                   "PING\r\n"},
        ScriptCase{"NulBytesBothWays",
                   {.answers = {{"a\0b"s, "x\0y"s}}},
                   {.send1 = "a\0b"s, .expect1 = "x\\x00y"},
                   "ok",
                   "a\0b"s},
        ScriptCase{
            "NulByteInsidePattern", {.banner = "pre\0\0post"s}, {.expect1 = "\0\0p"s}, "ok", ""},
        ScriptCase{"PeerClosesBeforeLastPattern",
                   {.banner = kBanner, .answers = {{"A", ""}}, .ending = Ending::Close},
                   {.expect1 = "220", .send2 = "A", .expect2 = "never"},
                   "failed: connection closed",
                   "A"},
        ScriptCase{"PeerClosesAtOnce",
                   {.ending = Ending::Close},
                   {.expect1 = "220"},
                   "failed: connection closed",
                   ""},
        ScriptCase{"PeerResets",
                   {.answers = {{"A", ""}}, .ending = Ending::Reset},
                   {.send1 = "A", .expect1 = "never"},
                   "failed: recv: Connection reset by peer",
                   "A"},
        ScriptCase{"SilentPeerTimesOut", {}, {.expect1 = "220", .timeoutMs = 300}, "timeout", ""},
        // A pattern that does not compile ends the probe when its step is
        // reached, without waiting for data or for the timeout.
        ScriptCase{"BadFirstPattern",
                   {.banner = kBanner},
                   {.expect1 = "(220", .timeoutMs = 5000},
                   "failed: bad pattern: " + reErrorOf("(220"),
                   ""},
        ScriptCase{"BadSecondPatternFailsWhenItsStepBegins",
                   {.banner = kBanner},
                   {.expect1 = "220", .send2 = "A", .expect2 = "[z-a]", .timeoutMs = 5000},
                   "failed: bad pattern: " + reErrorOf("[z-a]"),
                   "A"},
        ScriptCase{"BadPatternNeverReached",
                   {.banner = kBanner},
                   {.expect1 = "220", .expect3 = "("},
                   "ok",
                   ""},
        ScriptCase{"BadPatternSkipped",
                   {},
                   {.expect1 = "(", .send2 = "go", .skipFirstExpect = true},
                   "ok",
                   "go"},
        // What is kept for matching is bounded at 1 MiB: exactly that much
        // still waits for the pattern, one byte more ends the probe.
        ScriptCase{"ReceivedExactlyAtTheLimitKeepsWaiting",
                   {.banner = std::string(kMaxReceived, 'x')},
                   {.expect1 = "y", .timeoutMs = 1500},
                   "timeout",
                   ""},
        ScriptCase{"ReceivedPastTheLimitFails",
                   {.banner = std::string(kMaxReceived + 1, 'x')},
                   {.expect1 = "y", .timeoutMs = 5000},
                   "failed: received data exceeds 1048576 bytes",
                   ""}),
    [](const auto& info) { return std::string(info.param.name); });

// What every reply tells beyond its outcome: FLD_CONNECTED, the step a
// failed or timed-out probe was in (FLD_STEP) and the first 256 bytes of the
// last step that received any (FLD_RECEIVED); and reject patterns.
struct DetailCase {
  const char* name;
  Peer peer;
  ProbeScript script;
  std::string outcome;
  std::optional<uint32_t> step;         // nullopt: no FLD_STEP
  std::optional<std::string> received;  // nullopt: no FLD_RECEIVED
};

void PrintTo(const DetailCase& c, std::ostream* os) {
  *os << c.name;
}

class TcpProbeDetails : public ::testing::TestWithParam<DetailCase> {};

TEST_P(TcpProbeDetails, ReplyTellsWhereTheProbeStoodAndWhatCameBack) {
  const DetailCase& c = GetParam();
  FakeTcpServer server(sessionFor(c.peer));
  ServiceHarness h;
  h.send(probeCommand(CMD_TCP_PROBE, server.address(), server.port(), c.script));
  ASSERT_TRUE(h.waitReplies(1));
  const mbus::message& r = h.replies()[0];
  EXPECT_EQ(describeReply(r, CMD_TCP_PROBE), c.outcome);
  EXPECT_TRUE(r.get<mbus::bool_id>(FLD_CONNECTED));
  EXPECT_EQ(r.has(FLD_STEP) ? std::optional(r.get<mbus::u32_id>(FLD_STEP)) : std::nullopt, c.step);
  EXPECT_EQ(
      r.has(FLD_RECEIVED) ? std::optional(r.get<mbus::string_id>(FLD_RECEIVED)) : std::nullopt,
      c.received);
}

INSTANTIATE_TEST_SUITE_P(
    Fields, TcpProbeDetails,
    ::testing::Values(
        DetailCase{"SuccessShowsWhatTheLastStepGot",
                   {.banner = kBanner},
                   {.expect1 = "^220 "},
                   "ok",
                   std::nullopt,
                   kBanner},
        DetailCase{"SuccessWithoutDataHasNoReceived",
                   {},
                   {.send1 = "x"},
                   "ok",
                   std::nullopt,
                   std::nullopt},
        DetailCase{"TimeoutNamesItsStepAndWhatCame",
                   {.banner = "+PONG\r\n"},
                   {.send1 = "PING\r\n", .expect1 = "\\+PANG", .timeoutMs = 300},
                   "timeout",
                   1,
                   "+PONG\r\n"},
        DetailCase{"TimeoutInStepTwoShowsStepTwosBytes",
                   {.banner = kBanner, .answers = {{"A", "ra"}}},
                   {.expect1 = "220", .send2 = "A", .expect2 = "never", .timeoutMs = 400},
                   "timeout",
                   2,
                   "ra"},
        DetailCase{"ClosedInStepTwo",
                   {.banner = kBanner, .answers = {{"A", ""}}, .ending = Ending::Close},
                   {.expect1 = "220", .send2 = "A", .expect2 = "never"},
                   "failed: connection closed",
                   2,
                   kBanner},  // step 2 got nothing: step 1's bytes stand
        DetailCase{"ReceivedIsCutAt256Bytes",
                   {.banner = std::string(300, 'x')},
                   {.expect1 = "y", .timeoutMs = 300},
                   "timeout",
                   1,
                   std::string(256, 'x')},
        DetailCase{"RejectEndsItsStep",
                   {.banner = "-ERR unknown\r\n"},
                   {.expect1 = "\\+OK", .reject1 = "^-ERR"},
                   "failed: rejected: matched /^-ERR/",
                   1,
                   "-ERR unknown\r\n"},
        DetailCase{"RejectWinsOverAnExpectMatchedByTheSameBytes",
                   {.banner = "+OK -ERR"},
                   {.expect1 = "OK", .reject1 = "ERR"},
                   "failed: rejected: matched /ERR/",
                   1,
                   "+OK -ERR"},
        DetailCase{"RejectOfALaterStepDoesNotApplyEarlier",
                   {.banner = "-ERR +OK", .answers = {{"A", "fine"}}},
                   {.expect1 = "OK", .send2 = "A", .expect2 = "fine", .reject2 = "ERR"},
                   "ok",
                   std::nullopt,
                   "fine"},
        DetailCase{"RejectInStepThree",
                   {.banner = kBanner, .answers = {{"A", "ra"}, {"B", "nope"}}},
                   {.expect1 = "220",
                    .send2 = "A",
                    .expect2 = "ra",
                    .send3 = "B",
                    .expect3 = "yes",
                    .reject3 = "no+pe"},
                   "failed: rejected: matched /no+pe/",
                   3,
                   "nope"},
        DetailCase{"BadRejectPatternFailsAtItsStep",
                   {.banner = kBanner},
                   {.expect1 = "220", .reject1 = "(", .timeoutMs = 5000},
                   "failed: bad pattern: " + reErrorOf("("),
                   1,
                   std::nullopt}),
    [](const auto& info) { return std::string(info.param.name); });

// Before a connection there is no step and nothing received.
TEST(TcpProbe, RefusedConnectIsStepZeroAndNotConnected) {
  ClosedPort closed;
  ServiceHarness h;
  h.send(probeCommand(CMD_TCP_PROBE, closed.address, closed.port,
                      {.send1 = "x", .expect1 = "y", .reject1 = "z"}));
  ASSERT_TRUE(h.waitReplies(1));
  const mbus::message& r = h.replies()[0];
  EXPECT_EQ(describeReply(r, CMD_TCP_PROBE), "failed: connect: Connection refused");
  EXPECT_FALSE(r.get<mbus::bool_id>(FLD_CONNECTED, true));
  EXPECT_EQ(r.get<mbus::u32_id>(FLD_STEP, 99), 0u);
  EXPECT_FALSE(r.has(FLD_RECEIVED));
}

TEST(TcpProbe, ConnectRefusedFailsWithConnectText) {
  ClosedPort closed;
  ServiceHarness h;
  h.send(probeCommand(CMD_TCP_PROBE, closed.address, closed.port, {.send1 = "x"}));
  ASSERT_TRUE(h.waitReplies(1));
  EXPECT_EQ(describeReply(h.replies()[0], CMD_TCP_PROBE), "failed: connect: Connection refused");
}

// The connect itself hangs (the listener's backlog is full); the request's
// own time limit, shorter than the connect timer, ends the probe.
TEST(TcpProbe, UnansweredConnectEndsWithTheRequestTimeout) {
  FakeTcpServer server(nullptr, /*accept=*/false);
  server.fillBacklog();
  ServiceHarness h;
  const size_t idle = h.looper().registeredCount();  // the resolver's socket
  h.send(probeCommand(CMD_TCP_PROBE, server.address(), server.port(),
                      {.expect1 = "x", .timeoutMs = 300}));
  ASSERT_TRUE(h.waitReplies(1));
  EXPECT_EQ(describeReply(h.replies()[0], CMD_TCP_PROBE), "timeout");
  EXPECT_EQ(h.looper().registeredCount(), idle);  // the connection went with the probe
}

TEST(TcpProbe, PortIsCutToItsLow16Bits) {
  FakeTcpServer server(sessionFor({.banner = kBanner}));
  ServiceHarness h;
  h.send(
      probeCommand(CMD_TCP_PROBE, server.address(), 0x50000u + server.port(), {.expect1 = "220"}));
  ASSERT_TRUE(h.waitReplies(1));
  EXPECT_EQ(describeReply(h.replies()[0], CMD_TCP_PROBE), "ok");
}

// A peer that sends the expected bytes and resets at once: whether the reset
// lands before the connect report, with the data or after it, the bytes are
// examined first and the probe succeeds, every time.
TEST(TcpProbe, ExpectedBytesThenResetIsAlwaysASuccess) {
  FakeTcpServer server(sessionFor({.banner = "+PONG\r\n", .ending = Ending::Reset}));
  ServiceHarness h;
  constexpr size_t kRounds = 100;
  for (size_t i = 0; i < kRounds; ++i) {
    h.send(probeCommand(CMD_TCP_PROBE, server.address(), server.port(),
                        {.send1 = "PING\r\n", .expect1 = "\\+PONG"}));
    ASSERT_TRUE(h.waitReplies(i + 1));
    ASSERT_EQ(describeReply(h.replies()[i], CMD_TCP_PROBE), "ok") << "round " << i;
  }
}

// Many probes at once against one peer, each with its own connection.
TEST(TcpProbe, ManyProbesInFlightAllSucceed) {
  FakeTcpServer server(sessionFor({.banner = kBanner, .answers = {{"Q", "bye"}}}));
  ServiceHarness h;
  constexpr int kProbes = 50;
  for (int i = 0; i < kProbes; ++i)
    h.send(probeCommand(CMD_TCP_PROBE, server.address(), server.port(),
                        {.expect1 = "220", .send2 = "Q", .expect2 = "bye"}));
  ASSERT_TRUE(h.waitReplies(kProbes, 20s));
  for (const auto& r : h.replies()) EXPECT_EQ(describeReply(r, CMD_TCP_PROBE), "ok");
}

// A connection costs socket, fcntl, connect, an epoll add and modify,
// getsockopt, the sends and receives and close, and no more: on loopback
// those calls are most of what a probe costs. The close takes the socket out
// of the epoll set (no epoll delete). In a child in which an epoll delete
// ends the process, every way a probe can end still gives its reply.
struct ConnectionCallsCase {
  const char* name;
  std::optional<Peer> peer;  // none: a closed port
  ProbeScript script;
  std::string outcome;
};

TEST(TcpProbe, NeedsNoEpollDelete) {
  const ConnectionCallsCase cases[] = {
      {"Answered",
       Peer{.banner = kBanner, .answers = {{"PING\r\n", "+PONG\r\n"}}},
       {.expect1 = "^220", .send2 = "PING\r\n", .expect2 = "\\+PONG"},
       "ok"},
      {"Refused", std::nullopt, {.expect1 = "^220"}, "failed: connect: Connection refused"},
      {"PeerCloses",
       Peer{.ending = Ending::Close},
       {.expect1 = "^220"},
       "failed: connection closed"},
      {"TimedOut", Peer{}, {.expect1 = "^220", .timeoutMs = 200}, "timeout"},
  };
  auto child = testkit::Process::fork(
      [&] {
        // The peers' threads start in the child, before the filter, which
        // binds only the thread that sets it. (Threads of the parent would
        // leave the child any lock they held at the fork.)
        std::vector<std::unique_ptr<FakeTcpServer>> servers;
        for (const ConnectionCallsCase& c : cases)
          servers.push_back(c.peer ? std::make_unique<FakeTcpServer>(sessionFor(*c.peer))
                                   : nullptr);
        ClosedPort closed;
        ServiceHarness h;  // its own descriptors are set up before the filter
        if (!testing_support::makeCallsFatal({{__NR_epoll_ctl, EPOLL_CTL_DEL}})) return 3;
        for (size_t i = 0; i < std::size(cases); ++i) {
          const ConnectionCallsCase& c = cases[i];
          const size_t before = h.replies().size();
          h.send(probeCommand(CMD_TCP_PROBE, servers[i] ? servers[i]->address() : closed.address,
                              servers[i] ? servers[i]->port() : closed.port, c.script));
          h.waitReplies(before + 1, 5s);
          std::cout << c.name << ": "
                    << (h.replies().size() == before + 1
                            ? describeReply(h.replies().back(), CMD_TCP_PROBE)
                            : "no reply")
                    << std::endl;
        }
        // Tearing the loop down takes its own descriptors out of the set.
        ::_exit(0);
      },
      testkit::Output::Separate);
  std::string expected;
  for (const ConnectionCallsCase& c : cases) expected += c.name + ": "s + c.outcome + "\n";
  EXPECT_EQ(child.wait(30s), 0) << "159 is 128 + SIGSYS: a denied call was made\n"
                                << child.errors();
  EXPECT_EQ(child.output(), expected);
}

}  // namespace
