#include "probe/udp_probe.hpp"

#include <gtest/gtest.h>
#include <re2/re2.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <iostream>
#include <string>
#include <vector>

#include "protocol/fields.hpp"
#include "support/fake_tcp_server.hpp"
#include "support/fake_udp_server.hpp"
#include "support/fatal_calls.hpp"
#include "support/harness.hpp"
#include "support/probe_messages.hpp"
#include "testkit/process.hpp"

using testing_support::ClosedPort;
using testing_support::describeReply;
using testing_support::FakeUdpServer;
using testing_support::probeCommand;
using testing_support::ProbeScript;
using testing_support::ServiceHarness;
using namespace std::string_literals;
using namespace std::chrono_literals;
using Datagrams = std::vector<std::string>;

namespace {

// Peer behaviours.
Datagrams echo(const std::string& d) {
  return {d};
}
FakeUdpServer::Handler answer(std::string trigger, Datagrams replies) {
  return [=](const std::string& d) { return d == trigger ? replies : Datagrams{}; };
}

struct ScriptCase {
  const char* name;
  FakeUdpServer::Handler peer;
  ProbeScript script;
  std::string outcome;
  Datagrams peerReceived;
};

void PrintTo(const ScriptCase& c, std::ostream* os) {
  *os << c.name;
}

class UdpProbeScript : public ::testing::TestWithParam<ScriptCase> {};

TEST_P(UdpProbeScript, RunsItsStepsAgainstAFakePeer) {
  const ScriptCase& c = GetParam();
  FakeUdpServer server(c.peer);
  ServiceHarness h;
  const size_t idle = h.looper().registeredCount();  // the resolver's socket
  h.send(probeCommand(CMD_UDP_PROBE, server.address(), server.port(), c.script));
  ASSERT_TRUE(h.waitReplies(1));
  EXPECT_EQ(describeReply(h.replies()[0], CMD_UDP_PROBE), c.outcome);
  server.waitReceived(c.peerReceived.size(), 1000);
  h.runFor(50ms);
  EXPECT_EQ(server.received(), c.peerReceived);
  EXPECT_EQ(h.replies().size(), 1u);
  EXPECT_EQ(h.looper().registeredCount(), idle);  // the socket went with the probe
}

std::string reErrorOf(const std::string& pattern) {
  RE2::Options quiet(RE2::Latin1);
  quiet.set_log_errors(false);
  return RE2(pattern, quiet).error();
}

INSTANTIATE_TEST_SUITE_P(
    Steps, UdpProbeScript,
    ::testing::Values(
        // No patterns: the first datagram passes step 0, send2 follows and
        // send3 is never sent.
        ScriptCase{"NoPatterns",
                   echo,
                   {.send1 = "one", .send2 = "two", .send3 = "three"},
                   "ok",
                   {"one", "two"}},
        ScriptCase{"ThreeSteps",
                   echo,
                   {.send1 = "A",
                    .expect1 = "^A$",
                    .send2 = "B",
                    .expect2 = "^B$",
                    .send3 = "C",
                    .expect3 = "^C$"},
                   "ok",
                   {"A", "B", "C"}},
        ScriptCase{"Expect2EmptyExpect3Unused",
                   echo,
                   {.send1 = "A", .expect1 = "A", .send2 = "B", .send3 = "C", .expect3 = "never"},
                   "ok",
                   {"A", "B"}},
        // With send1 empty nothing goes out and the probe waits.
        ScriptCase{"NothingToSendWaits", echo, {.expect1 = "x", .timeoutMs = 300}, "timeout", {}},
        ScriptCase{"PatternOverTwoDatagrams",
                   answer("q", {"PO", "NG"}),
                   {.send1 = "q", .expect1 = "PONG"},
                   "ok",
                   {"q"}},
        // The datagram that passes a step is cleared with it, also the part
        // the pattern did not need.
        ScriptCase{"PassingDatagramIsClearedWhole",
                   answer("q", {"ra rb"}),
                   {.send1 = "q", .expect1 = "ra", .send2 = "x", .expect2 = "rb", .timeoutMs = 300},
                   "timeout",
                   {"q", "x"}},
        // The TCP-only flags change nothing here.
        ScriptCase{"TcpFlagsIgnored",
                   echo,
                   {.send1 = "A", .expect1 = "^A$", .skipFirstExpect = true, .noInitialSend = true},
                   "ok",
                   {"A"}},
        ScriptCase{"SkipFlagDoesNotSkip",
                   echo,
                   {.send1 = "A", .expect1 = "never", .skipFirstExpect = true, .timeoutMs = 300},
                   "timeout",
                   {"A"}},
        // A zero-byte datagram is an empty datagram, not a failed receive.
        ScriptCase{"ZeroByteDatagramPassesStepWithoutPattern",
                   answer("q", {""}),
                   {.send1 = "q", .send2 = "r"},
                   "ok",
                   {"q", "r"}},
        ScriptCase{"ZeroByteDatagramLeavesPatternWaiting",
                   answer("q", {""}),
                   {.send1 = "q", .expect1 = "x", .timeoutMs = 300},
                   "timeout",
                   {"q"}},
        ScriptCase{"NulBytes",
                   answer("a\0b"s, {"x\0y"s}),
                   {.send1 = "a\0b"s, .expect1 = "^x\\x00y$"},
                   "ok",
                   {"a\0b"s}},
        ScriptCase{"BadFirstPatternFailsAtOnce",
                   echo,
                   {.send1 = "A", .expect1 = "(A", .timeoutMs = 5000},
                   "failed: bad pattern: " + reErrorOf("(A"),
                   {"A"}},
        ScriptCase{
            "BadSecondPatternFailsWhenItsStepBegins",
            echo,
            {.send1 = "A", .expect1 = "A", .send2 = "B", .expect2 = "B{2,1}", .timeoutMs = 5000},
            "failed: bad pattern: " + reErrorOf("B{2,1}"),
            {"A", "B"}},
        // A peer that floods without ever satisfying the pattern: what is
        // kept for matching stops at 1 MiB.
        ScriptCase{"ReceivedPastTheLimitFails",
                   answer("q", Datagrams(600, std::string(4096, 'x'))),
                   {.send1 = "q", .expect1 = "y", .timeoutMs = 8000},
                   "failed: received data exceeds 1048576 bytes",
                   {"q"}}),
    [](const auto& info) { return std::string(info.param.name); });

// ICMP port unreachable shows as a failed receive on the connected socket:
// the probe fails with it, whether or not its step has a pattern.
class UdpProbeClosedPort : public ::testing::TestWithParam<std::string> {};

TEST_P(UdpProbeClosedPort, FailsWithRecvText) {
  ClosedPort closed;
  ServiceHarness h;
  h.send(probeCommand(CMD_UDP_PROBE, closed.address, closed.port,
                      {.send1 = "x", .expect1 = GetParam(), .timeoutMs = 5000}));
  ASSERT_TRUE(h.waitReplies(1));
  EXPECT_EQ(describeReply(h.replies()[0], CMD_UDP_PROBE), "failed: recv: Connection refused");
}

INSTANTIATE_TEST_SUITE_P(WithAndWithoutPattern, UdpProbeClosedPort,
                         ::testing::Values(std::string(), std::string("y")));

// The reply fields beyond the outcome, and reject patterns, as for TCP.
struct DetailCase {
  const char* name;
  FakeUdpServer::Handler peer;
  ProbeScript script;
  std::string outcome;
  uint32_t step;  // 0: no FLD_STEP expected
  std::string received;
};

void PrintTo(const DetailCase& c, std::ostream* os) {
  *os << c.name;
}

class UdpProbeDetails : public ::testing::TestWithParam<DetailCase> {};

TEST_P(UdpProbeDetails, ReplyNamesTheStepAndWhatCameBack) {
  const DetailCase& c = GetParam();
  FakeUdpServer server(c.peer);
  ServiceHarness h;
  h.send(probeCommand(CMD_UDP_PROBE, server.address(), server.port(), c.script));
  ASSERT_TRUE(h.waitReplies(1));
  const mbus::message& r = h.replies()[0];
  EXPECT_EQ(describeReply(r, CMD_UDP_PROBE), c.outcome);
  EXPECT_EQ(r.get<mbus::u32_id>(FLD_STEP, 0), c.step);
  EXPECT_EQ(r.get<mbus::string_id>(FLD_RECEIVED), c.received);
}

INSTANTIATE_TEST_SUITE_P(
    Fields, UdpProbeDetails,
    ::testing::Values(
        DetailCase{"Reject",
                   answer("Q", {"-ERR"}),
                   {.send1 = "Q", .expect1 = "OK", .reject1 = "^-E"},
                   "failed: rejected: matched /^-E/",
                   1,
                   "-ERR"},
        DetailCase{
            "TimeoutInStepTwo",
            answer("Q", {"first"}),
            {.send1 = "Q", .expect1 = "first", .send2 = "R", .expect2 = "never", .timeoutMs = 300},
            "timeout",
            2,
            "first"},
        DetailCase{"Success", echo, {.send1 = "ping", .expect1 = "ping"}, "ok", 0, "ping"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(UdpProbe, PortIsCutToItsLow16Bits) {
  FakeUdpServer server(echo);
  ServiceHarness h;
  h.send(probeCommand(CMD_UDP_PROBE, server.address(), 0x70000u + server.port(),
                      {.send1 = "hi", .expect1 = "hi"}));
  ASSERT_TRUE(h.waitReplies(1));
  EXPECT_EQ(describeReply(h.replies()[0], CMD_UDP_PROBE), "ok");
}

// Hundreds of probes to one target at once: each has a local port of its
// own, so each gets its own answer. (Sockets bound to port 0 with
// SO_REUSEADDR may be handed a port already in use, and then one socket
// receives both answers while the other probe waits in vain.)
TEST(UdpProbe, ManyProbesInFlightEachGetTheirOwnAnswer) {
  FakeUdpServer server(echo);
  ServiceHarness h;
  rlimit files{};
  getrlimit(RLIMIT_NOFILE, &files);
  const int kProbes = static_cast<int>(std::min<rlim_t>(900, files.rlim_cur - 100));
  for (int i = 0; i < kProbes; ++i) {
    const std::string token = "token-" + std::to_string(i);
    h.send(probeCommand(CMD_UDP_PROBE, server.address(), server.port(),
                        {.send1 = token, .expect1 = "^" + token + "$", .timeoutMs = 3000}));
  }
  ASSERT_TRUE(h.waitReplies(kProbes, 20s));
  for (const auto& r : h.replies()) EXPECT_EQ(describeReply(r, CMD_UDP_PROBE), "ok");
}

// A probe's socket costs socket, connect, an epoll add, send, receive and
// close, and no more: on loopback those calls are most of what a probe
// costs. The connect picks the local port (no bind) and the close takes the
// socket out of the epoll set (no epoll delete). In a child in which either
// call ends the process, every way a probe can end still gives its reply.
struct SocketCallsCase {
  const char* name;
  bool peerAnswers;  // an echo peer, else a closed port
  ProbeScript script;
  std::string outcome;
};

const SocketCallsCase kSocketCallsCases[] = {
    {"Answered", true, {.send1 = "hi", .expect1 = "^hi$"}, "ok"},
    {"Refused", false, {.send1 = "hi", .expect1 = "^hi$"}, "failed: recv: Connection refused"},
    {"TimedOut", true, {.send1 = "hi", .expect1 = "never", .timeoutMs = 200}, "timeout"},
};

TEST(UdpProbe, NeedsNeitherBindNorEpollDelete) {
  auto child = testkit::Process::fork(
      [&] {
        // The peer's thread starts in the child, before the filter, which
        // binds only the thread that sets it. (Threads of the parent would
        // leave the child any lock they held at the fork.)
        FakeUdpServer server(echo);
        ClosedPort closed;
        ServiceHarness h;  // its own sockets are set up before the filter
        if (!testing_support::makeCallsFatal(
                {{__NR_bind, std::nullopt}, {__NR_epoll_ctl, EPOLL_CTL_DEL}}))
          return 3;
        for (const SocketCallsCase& c : kSocketCallsCases) {
          const size_t before = h.replies().size();
          h.send(probeCommand(CMD_UDP_PROBE, c.peerAnswers ? server.address() : closed.address,
                              c.peerAnswers ? server.port() : closed.port, c.script));
          h.waitReplies(before + 1, 5s);
          std::cout << c.name << ": "
                    << (h.replies().size() == before + 1
                            ? describeReply(h.replies().back(), CMD_UDP_PROBE)
                            : "no reply")
                    << std::endl;
        }
        // Tearing the loop down takes its own descriptors out of the set.
        ::_exit(0);
      },
      testkit::Output::Separate);
  std::string expected;
  for (const SocketCallsCase& c : kSocketCallsCases) expected += c.name + ": "s + c.outcome + "\n";
  EXPECT_EQ(child.wait(30s), 0) << "159 is 128 + SIGSYS: a denied call was made\n"
                                << child.errors();
  EXPECT_EQ(child.output(), expected);
}

}  // namespace
