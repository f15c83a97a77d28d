// The step rules of a probe script, each run by both probers through the
// one step engine: TCP against a fake TCP peer, UDP against a fake UDP peer
// that answers the same bytes. Where the probers differ (the stream flags
// are the TCP probe's alone, a UDP peer cannot speak first or hang up), the
// row says what each one does.
#include "probe/step_engine.hpp"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <algorithm>
#include <chrono>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "protocol/fields.hpp"
#include "protocol/probe_report.hpp"
#include "support/fake_tcp_server.hpp"
#include "support/fake_udp_server.hpp"
#include "support/harness.hpp"
#include "support/pattern_engine.hpp"
#include "support/probe_messages.hpp"

using testing_support::describeReply;
using testing_support::FakeTcpServer;
using testing_support::FakeUdpServer;
using testing_support::PeerConnection;
using testing_support::ProbeScript;
using testing_support::ServiceHarness;

namespace {

// One peer for both probers. A TCP peer sends greeting on accept; then,
// for each (needle, answer) in turn, waits for needle and answers. A UDP
// peer answers a datagram equal to a needle; it cannot speak first.
// hangUpOn: the peer goes away after its answers, the TCP peer once
// hangUpOn has arrived, the UDP peer's port at once (so the probe's next
// datagram bounces).
struct Peer {
  std::string greeting = {};
  std::vector<std::pair<std::string, std::string>> answers = {};
  std::string hangUpOn = {};
};

// What one prober does with the row: its outcome as describeReply gives
// it, what the peer got (UDP datagrams joined by '|'), FLD_STEP, and, when
// given, its report's lines without their times.
struct Expected {
  std::string outcome;
  std::string peerGot;
  std::optional<uint32_t> step;
  std::optional<std::vector<std::string>> report = std::nullopt;
};

struct StepRule {
  const char* name;
  Peer peer;
  ProbeScript script;
  Expected tcp;
  Expected udp;
};

void PrintTo(const StepRule& r, std::ostream* os) {
  *os << r.name;
}

std::vector<std::string> reportOf(const mbus::message& reply) {
  std::vector<std::string> lines;
  static const std::regex time(R"(^\+[0-9]+ ms )");
  for (const std::string& line :
       protocol::reportLines(protocol::decodeReport(reply.get<mbus::string_id>(FLD_REPORT))))
    lines.push_back(std::regex_replace(line, time, ""));
  return lines;
}

void check(const mbus::message& reply, uint32_t cmd, const Expected& e, const std::string& got) {
  EXPECT_EQ(describeReply(reply, cmd), e.outcome);
  EXPECT_EQ(got, e.peerGot);
  EXPECT_EQ(reply.has(FLD_STEP) ? std::optional(reply.get<mbus::u32_id>(FLD_STEP)) : std::nullopt,
            e.step);
  if (e.report) {
    EXPECT_EQ(reportOf(reply), *e.report);
  }
}

mbus::message command(uint32_t cmd, uint32_t address, uint16_t port, const ProbeScript& script) {
  mbus::message m = testing_support::probeCommand(cmd, address, port, script);
  m.insert<mbus::bool_id>(FLD_WANT_REPORT, true);
  return m;
}

class StepRules : public ::testing::TestWithParam<StepRule> {};

TEST_P(StepRules, Tcp) {
  const StepRule& r = GetParam();
  const Peer peer = r.peer;
  FakeTcpServer server([peer](PeerConnection& c) {
    if (!peer.greeting.empty()) c.send(peer.greeting);
    for (const auto& [needle, answer] : peer.answers) {
      if (!c.readUntil(needle)) return;
      if (!answer.empty()) c.send(answer);
    }
    if (!peer.hangUpOn.empty()) {
      c.readUntil(peer.hangUpOn);
      return;
    }
    c.drain();
  });
  ServiceHarness h;
  h.send(command(CMD_TCP_PROBE, server.address(), server.port(), r.script));
  ASSERT_TRUE(h.waitReplies(1));
  ASSERT_TRUE(server.waitSessions(1));
  check(h.replies()[0], CMD_TCP_PROBE, r.tcp, server.received());
}

TEST_P(StepRules, Udp) {
  const StepRule& r = GetParam();
  const Peer peer = r.peer;
  FakeUdpServer server(
      [peer](const std::string& d) {
        for (const auto& [needle, answer] : peer.answers)
          if (d == needle) return std::vector<std::string>{answer};
        return std::vector<std::string>{};
      },
      peer.hangUpOn.empty() ? 0 : peer.answers.size());
  ServiceHarness h;
  h.send(command(CMD_UDP_PROBE, server.address(), server.port(), r.script));
  ASSERT_TRUE(h.waitReplies(1));
  // The last datagram may still be on its way to the peer.
  const size_t sent =
      r.udp.peerGot.empty() ? 0 : 1 + std::count(r.udp.peerGot.begin(), r.udp.peerGot.end(), '|');
  server.waitReceived(sent, 1000);
  std::string got;
  for (const std::string& d : server.received()) got += (got.empty() ? "" : "|") + d;
  check(h.replies()[0], CMD_UDP_PROBE, r.udp, got);
}

const std::string kBadRange = "failed: bad pattern: invalid character class range: z-a";

INSTANTIATE_TEST_SUITE_P(
    Rows, StepRules,
    ::testing::Values(
        // Three steps, each pattern a whole line (multi-line ^ and $).
        StepRule{
            "ScriptRunsToItsEnd",
            {.answers = {{"A", "ra\n"}, {"B", "rb\n"}, {"C", "rc\n"}}},
            {.send1 = "A",
             .expect1 = "^ra$",
             .send2 = "B",
             .expect2 = "^rb$",
             .send3 = "C",
             .expect3 = "^rc$"},
            {"ok",
             "ABC",
             std::nullopt,
             {{"connected", "step 1: sent 1 byte \"A\"", "step 1: received 3 bytes \"ra\\n\"",
               "step 1: passed", "step 2: sent 1 byte \"B\"", "step 2: received 3 bytes \"rb\\n\"",
               "step 2: passed", "step 3: sent 1 byte \"C\"", "step 3: received 3 bytes \"rc\\n\"",
               "step 3: passed"}}},
            {"ok",
             "A|B|C",
             std::nullopt,
             {{"step 1: sent 1 byte \"A\"", "step 1: received 3 bytes \"ra\\n\"", "step 1: passed",
               "step 2: sent 1 byte \"B\"", "step 2: received 3 bytes \"rb\\n\"", "step 2: passed",
               "step 3: sent 1 byte \"C\"", "step 3: received 3 bytes \"rc\\n\"",
               "step 3: passed"}}}},
        // A step without an expect pattern ends the script right after its
        // send: send3 and expect3 are never used.
        StepRule{"MissingExpectEndsAfterItsSend",
                 {.answers = {{"A", "ra\n"}}},
                 {.send1 = "A", .expect1 = "ra", .send2 = "B", .send3 = "C", .expect3 = "rc"},
                 {"ok", "AB", std::nullopt},
                 {"ok", "A|B", std::nullopt}},
        // No pattern at all: TCP passes step 1 on the connect, UDP on the
        // first datagram back.
        StepRule{"NoPatternsPassOnTheFirstReport",
                 {.answers = {{"A", "x"}}},
                 {.send1 = "A", .send2 = "B"},
                 {"ok", "AB", std::nullopt},
                 {"ok", "A|B", std::nullopt}},
        StepRule{"RejectFailsItsStep",
                 {.answers = {{"A", "-ERR no\r\n"}}},
                 {.send1 = "A", .expect1 = "^\\+OK", .reject1 = "^-ERR"},
                 {"failed: rejected: matched /^-ERR/", "A", 1},
                 {"failed: rejected: matched /^-ERR/", "A", 1}},
        // The reject pattern of step 2 finds the last line of a reply.
        StepRule{"RejectInALaterStep",
                 {.answers = {{"A", "ra\n"}, {"B", "250-fine\r\n550 no\r\n"}}},
                 {.send1 = "A", .expect1 = "ra", .send2 = "B", .expect2 = "^250 ", .reject2 = "^5"},
                 {"failed: rejected: matched /^5/", "AB", 2},
                 {"failed: rejected: matched /^5/", "A|B", 2}},
        StepRule{"BadPatternFailsWhenItsStepBegins",
                 {.answers = {{"A", "ra\n"}}},
                 {.send1 = "A", .expect1 = "ra", .send2 = "B", .expect2 = "[z-a]"},
                 {kBadRange, "AB", 2},
                 {kBadRange, "A|B", 2}},
        StepRule{"BadFirstPatternFailsAtOnce",
                 {},
                 {.send1 = "A", .expect1 = "[z-a]"},
                 {kBadRange, "A", 1},
                 {kBadRange, "A", 1}},
        // TCP passes step 1 untested; the UDP probe has no such flag.
        StepRule{"SkipFirstExpect",
                 {.answers = {{"B", "rb\n"}}},
                 {.send1 = "A",
                  .expect1 = "never",
                  .send2 = "B",
                  .expect2 = "rb",
                  .skipFirstExpect = true,
                  .timeoutMs = 500},
                 {"ok",
                  "AB",
                  std::nullopt,
                  {{"connected", "step 1: sent 1 byte \"A\"",
                    "step 1: passed untested (skip_first_expect)", "step 2: sent 1 byte \"B\"",
                    "step 2: received 3 bytes \"rb\\n\"", "step 2: passed"}}},
                 {"timeout", "A", 1, {{"step 1: sent 1 byte \"A\""}}}},
        // TCP never sends step 1's send and waits for the greeting; the
        // report shows no send in step 1. The UDP probe has no such flag.
        StepRule{"NoInitialSend",
                 {.greeting = "hello\r\n", .answers = {{"B", "rb\n"}}},
                 {.send1 = "A",
                  .expect1 = "^hello",
                  .send2 = "B",
                  .expect2 = "rb",
                  .noInitialSend = true,
                  .timeoutMs = 500},
                 {"ok",
                  "B",
                  std::nullopt,
                  {{"connected", "step 1: received 7 bytes \"hello\\r\\n\"", "step 1: passed",
                    "step 2: sent 1 byte \"B\"", "step 2: received 3 bytes \"rb\\n\"",
                    "step 2: passed"}}},
                 {"timeout", "A", 1, {{"step 1: sent 1 byte \"A\""}}}},
        // The peer goes away in step 2: the TCP connection closes, the UDP
        // probe's next datagram bounces.
        StepRule{"PeerGoesAwayMidScript",
                 {.answers = {{"A", "ra\n"}}, .hangUpOn = "B"},
                 {.send1 = "A", .expect1 = "ra", .send2 = "B", .expect2 = "rb"},
                 {"failed: connection closed", "AB", 2},
                 {"failed: recv: Connection refused", "A", 2}}),
    [](const auto& info) { return std::string(info.param.name); });

// Past kEagerTestBytes a step's text is not retested on every arrival. The
// peer sends a large text that does not match, then, after a pause, drips
// bytes onto it and finally the match.
struct Drip {
  size_t prefix = 900 * 1024;
  int drips = 0;      // single bytes after the prefix, 1 ms apart
  int pauseMs = 100;  // before the match
  size_t tail = 0;    // bytes sent 2 ms after the match
  std::chrono::steady_clock::time_point matchSent{};
};

mbus::message dripProbe(FakeTcpServer& server) {
  return testing_support::probeCommand(CMD_TCP_PROBE, server.address(), server.port(),
                                       {.expect1 = "MATCH", .timeoutMs = 10000});
}

FakeTcpServer::Session dripSession(Drip& d) {
  return [&d](PeerConnection& c) {
    int one = 1;
    ::setsockopt(c.fd(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    c.send(std::string(d.prefix, 'x'));
    for (int i = 0; i < d.drips; ++i) {
      c.send("x");
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(d.pauseMs));
    d.matchSent = std::chrono::steady_clock::now();
    c.send("MATCH");
    if (d.tail) {
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
      c.send(std::string(d.tail, 'x'));
    }
    c.drain();
  };
}

// The match that comes last is still found, within 10 ms of its arrival
// (the best of three runs, as other load on the host may delay any one).
TEST(StepEngineRescans, LateMatchIsFoundWithinTenMilliseconds) {
  auto best = std::chrono::steady_clock::duration::max();
  ServiceHarness h;  // one service for the three runs, as sonded is one
  for (size_t run = 1; run <= 3; ++run) {
    Drip drip;
    FakeTcpServer server(dripSession(drip));
    h.send(dripProbe(server));
    ASSERT_TRUE(h.waitReplies(run, std::chrono::seconds(10)));
    const auto found = std::chrono::steady_clock::now();
    ASSERT_EQ(describeReply(h.replies().back(), CMD_TCP_PROBE), "ok");
    best = std::min(best, found - drip.matchSent);
  }
  EXPECT_LT(best, std::chrono::milliseconds(10))
      << std::chrono::duration_cast<std::chrono::microseconds>(best).count() << " us";
}

// Bytes dripped onto a large text cost far fewer passes than one per byte.
TEST(StepEngineRescans, DrippedBytesDoNotEachCostAPass) {
  Drip drip{.drips = 100, .pauseMs = 0};
  FakeTcpServer server(dripSession(drip));
  ServiceHarness h;
  const size_t before = support::reScannedBytes();
  h.send(dripProbe(server));
  ASSERT_TRUE(h.waitReplies(1, std::chrono::seconds(10)));
  EXPECT_EQ(describeReply(h.replies()[0], CMD_TCP_PROBE), "ok");
  // One pass per drip would be 100 passes over 900 KiB.
  const size_t scanned = support::reScannedBytes() - before;
  EXPECT_LT(scanned, 50 * drip.prefix) << scanned / drip.prefix << " passes";
}

// A match whose test was deferred is found even when the bytes after it
// would take the text past kMaxReceived: what came first is tested first.
TEST(StepEngineRescans, DeferredMatchBeatsTheSizeLimit) {
  Drip drip{.pauseMs = 20, .tail = 200 * 1024};
  FakeTcpServer server(dripSession(drip));
  ServiceHarness h;
  h.send(dripProbe(server));
  ASSERT_TRUE(h.waitReplies(1, std::chrono::seconds(10)));
  EXPECT_EQ(describeReply(h.replies()[0], CMD_TCP_PROBE), "ok");
}

}  // namespace
