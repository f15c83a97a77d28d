/*
 * Tests of the NetBIOS resolver service, driven through a service harness that delivers command
 * messages and collects replies while a fake responder on a loopback address answers queries,
 * stays silent, or misbehaves according to its mode. A lookup goes out as a node status query from
 * the resolver's shared UDP socket; an answer completes it only when its id and sender match a
 * pending lookup, and otherwise the lookup waits for its timeout. Diagnostic lines the resolver
 * prints are captured from standard output and compared exactly. Tests also inspect theResolver
 * directly: its pending lookups, its id pool, and its socket.
 */
#include "netbios/netbios_resolver.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <string>

#include "mbus/errors.hpp"
#include "mbus/thin_runner.hpp"
#include "netbios/netbios_packet.hpp"
#include "protocol/fields.hpp"
#include "support/cout_capture.hpp"
#include "support/fake_netbios_responder.hpp"
#include "support/harness.hpp"
#include "support/loopback.hpp"

using mbus::be32_id;
using mbus::message;
using mbus::string_id;
using mbus::u32_id;
using testing_support::CoutCapture;
using testing_support::FakeNetbiosResponder;
using testing_support::nodeStatusAnswer;
using testing_support::padName;
using namespace std::chrono_literals;
using namespace std::string_literals;

namespace {

// The timeout defaults to 5000 ms so that a lookup meant to succeed gets its answer well before it
// could expire.
message lookup(uint32_t address, uint32_t timeoutMs = 5000) {
  message m;
  m.insert<u32_id>(FLD_CMD, CMD_NETBIOS_LOOKUP);
  m.insert<be32_id>(FLD_ADDRESS, address);
  m.insert<u32_id>(FLD_TIMEOUT, timeoutMs);
  return m;
}

// Reads the transaction id from the first two bytes, big-endian: bytes 0xab 0xcd give 0xabcd. The
// query must hold at least two bytes.
uint16_t queryId(const std::string& query) {
  return static_cast<uint16_t>(static_cast<uint8_t>(query[0]) << 8 |
                               static_cast<uint8_t>(query[1]));
}

// A timeout reply carries STATUS_ERROR, ERR_TIMEOUT and the text "timeout" but no FLD_ELAPSED. The
// OK and failed replies in these tests do carry FLD_ELAPSED, so checking for its absence tells a
// timeout apart from them.
bool isTimeout(const message& r) {
  return r.get<u32_id>(mbus::FLD_STATUS) == mbus::STATUS_ERROR &&
         r.get<u32_id>(mbus::FLD_ERR_CODE) == ERR_TIMEOUT &&
         r.get<string_id>(mbus::FLD_ERR_TEXT) == "timeout" && !r.has(FLD_ELAPSED);
}

// Members are built in declaration order, so h, and with it its loop, exists before peer.
class ResolverTest : public ::testing::Test {
 protected:
  // The harness's loop must exist before the peer registers with it.
  testing_support::ServiceHarness h;
  FakeNetbiosResponder peer{testing_support::uniqueLoopback()};

  // Drives the harness loop until the peer has received n datagrams. It returns false after 5 s,
  // so callers ASSERT on the result.
  bool waitReceived(size_t n) {
    return testing_support::runUntil(
        h.looper(), [&] { return peer.received.size() >= n; }, 5s);
  }
  // Sends bytes to the resolver's socket from a socket of another address.
  void sendFromStranger(const std::string& bytes) {
    // Binding to a different address from uniqueLoopback, with port 0 so the system picks a free
    // port, makes the datagram's source differ from the peer's.
    const int fd = testing_support::boundUdpSocket(testing_support::uniqueLoopback(), 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The resolver's port is read from its socket's descriptor, so the test aims at the socket the
    // resolver actually listens on.
    to.sin_port = htons(testing_support::localPort(theResolver->udpSocket->descriptor));
    ASSERT_EQ(
        ::sendto(fd, bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to),
        static_cast<ssize_t>(bytes.size()));
    ::close(fd);
  }
};

TEST_F(ResolverTest, AnswerCompletesWithBothNames) {
  message m = lookup(peer.address());
  m.insert<u32_id>(FLD_PORT, 999);  // not used: queries always go to 137
  h.send(m);
  ASSERT_TRUE(h.waitReplies(1));
  const message& r = h.replies()[0];
  EXPECT_EQ(r.get<u32_id>(mbus::FLD_STATUS), mbus::STATUS_OK);
  EXPECT_EQ(r.get<string_id>(FLD_NAME), "WORKSTATION1");
  EXPECT_EQ(r.get<string_id>(FLD_GROUP_NAME), "WORKGROUP");
  EXPECT_TRUE(r.has(FLD_ELAPSED));
  ASSERT_EQ(peer.received.size(), 1u);
  // The id is chosen by the resolver, so the expected query is rebuilt from the id the peer saw.
  const auto expected = NetbiosPacket::statusQuery(queryId(peer.received[0]));
  EXPECT_EQ(peer.received[0], std::string(expected.begin(), expected.end()));
  // The query left from the shared socket, which is why the answer comes back to it.
  EXPECT_EQ(peer.lastSourcePort, testing_support::localPort(theResolver->udpSocket->descriptor));
  EXPECT_TRUE(theResolver->pending.empty());
  // A completed lookup gives its id back, which restores the full pool of 65000.
  EXPECT_EQ(theResolver->ids.freeCount(), 65000u);
}

TEST_F(ResolverTest, AnswerCarriesTheWholeNameTableAndTheUnitId) {
  peer.names.push_back({padName("FILES", '\x20'), false});
  h.send(lookup(peer.address()));
  ASSERT_TRUE(h.waitReplies(1));
  const message& r = h.replies()[0];
  EXPECT_EQ(r.get<string_id>(FLD_MAC), peer.unitId);
  std::string table;
  // Each table entry is the 16-byte raw name followed by two flag bytes, 0x84 0x00 for a group and
  // 0x04 0x00 for a unique name, which makes 18 bytes per entry.
  for (const auto& n : peer.names) table += n.raw + (n.group ? "\x84\x00"s : "\x04\x00"s);
  EXPECT_EQ(r.get<string_id>(FLD_NAMES), table);
}

TEST_F(ResolverTest, UniqueNamesOnlyGiveAnEmptyGroup) {
  // The all-zero group name cleans to an empty string, so the group field is present but empty.
  peer.names = {{padName("ONLY"), false}, {std::string(16, '\0'), true}};
  h.send(lookup(peer.address()));
  ASSERT_TRUE(h.waitReplies(1));
  const message& r = h.replies()[0];
  EXPECT_EQ(r.get<u32_id>(mbus::FLD_STATUS), mbus::STATUS_OK);
  EXPECT_EQ(r.get<string_id>(FLD_NAME), "ONLY");
  ASSERT_TRUE(r.has(FLD_GROUP_NAME));
  EXPECT_EQ(r.get<string_id>(FLD_GROUP_NAME), "");
}

TEST_F(ResolverTest, SimultaneousLookupsOfOneHostUseDistinctIds) {
  // A silent peer keeps both lookups pending, so their ids are in use at the same time.
  peer.mode = FakeNetbiosResponder::Mode::Silent;
  h.send(lookup(peer.address()));
  h.send(lookup(peer.address()));
  ASSERT_TRUE(waitReceived(2));
  const uint16_t a = queryId(peer.received[0]), b = queryId(peer.received[1]);
  EXPECT_NE(a, b);
  // Answer the second first: each reply carries the names of its own answer.
  peer.names = {{padName("SECOND"), false}};
  peer.sendBack(nodeStatusAnswer(b, peer.names));
  ASSERT_TRUE(h.waitReplies(1));
  EXPECT_EQ(h.replies()[0].get<string_id>(FLD_NAME), "SECOND");
  peer.sendBack(nodeStatusAnswer(a, {{padName("FIRST"), false}}));
  ASSERT_TRUE(h.waitReplies(2));
  EXPECT_EQ(h.replies()[1].get<string_id>(FLD_NAME), "FIRST");
}

TEST_F(ResolverTest, SilentPeerEndsInTimeout) {
  peer.mode = FakeNetbiosResponder::Mode::Silent;
  h.send(lookup(peer.address(), 50));
  ASSERT_TRUE(h.waitReplies(1));
  EXPECT_TRUE(isTimeout(h.replies()[0]));
  EXPECT_EQ(peer.received.size(), 1u);  // one query, never repeated
  EXPECT_TRUE(theResolver->pending.empty());
}

TEST_F(ResolverTest, LateAnswerFindsNoLookup) {
  peer.delayUnits = 30;  // 300 ms, after the 50 ms timeout
  CoutCapture out;
  h.send(lookup(peer.address(), 50));
  ASSERT_TRUE(h.waitReplies(1));
  EXPECT_TRUE(isTimeout(h.replies()[0]));
  // First wait for the diagnostic line, then run 50 ms more so that any second reply or further
  // line would also show up.
  ASSERT_TRUE(testing_support::runUntil(
      h.looper(), [&] { return !out.text().empty(); }, 5s));
  h.runFor(50ms);
  EXPECT_EQ(out.text(), "Netbios: unknown id " + std::to_string(queryId(peer.received[0])) + "\n");
  EXPECT_EQ(h.replies().size(), 1u);
}

TEST_F(ResolverTest, SecondCopyOfAnAnswerFindsNoLookup) {
  // The peer answers each query twice. The first copy completes the lookup and frees its id, so
  // the second copy matches nothing.
  peer.mode = FakeNetbiosResponder::Mode::Twice;
  CoutCapture out;
  h.send(lookup(peer.address()));
  ASSERT_TRUE(h.waitReplies(1));
  ASSERT_TRUE(testing_support::runUntil(
      h.looper(), [&] { return !out.text().empty(); }, 5s));
  h.runFor(50ms);
  EXPECT_EQ(h.replies()[0].get<string_id>(FLD_NAME), "WORKSTATION1");
  EXPECT_EQ(out.text(), "Netbios: unknown id " + std::to_string(queryId(peer.received[0])) + "\n");
  EXPECT_EQ(h.replies().size(), 1u);
}

TEST_F(ResolverTest, AnswerWithWrongIdIsReportedAndTheLookupTimesOut) {
  peer.mode = FakeNetbiosResponder::Mode::WrongId;
  CoutCapture out;
  h.send(lookup(peer.address(), 300));
  ASSERT_TRUE(h.waitReplies(1));
  EXPECT_TRUE(isTimeout(h.replies()[0]));
  // The peer flips the top bit of the id, so a query id of 0x0001 comes back as 0x8001. No lookup
  // has that id.
  EXPECT_EQ(out.text(),
            "Netbios: unknown id " + std::to_string(queryId(peer.received[0]) ^ 0x8000) + "\n");
}

TEST_F(ResolverTest, FreedIdsAreReusedOnlyLate) {
  // Each lookup completes before the next is sent, so each id is free again by the time the next
  // is chosen; the ids must still all differ.
  for (int i = 0; i < 3; ++i) {
    h.send(lookup(peer.address()));
    ASSERT_TRUE(h.waitReplies(i + 1));
  }
  ASSERT_EQ(peer.received.size(), 3u);
  const uint16_t a = queryId(peer.received[0]), b = queryId(peer.received[1]),
                 c = queryId(peer.received[2]);
  EXPECT_NE(a, b);
  EXPECT_NE(b, c);
  EXPECT_NE(a, c);
}

// The id is pending, but the answer comes from an address the lookup did not query, so it is
// reported as unknown and ignored.
TEST_F(ResolverTest, AnswerFromAnotherHostWithAPendingIdIsUnknownAndTheLookupTimesOut) {
  peer.mode = FakeNetbiosResponder::Mode::Silent;
  CoutCapture out;
  h.send(lookup(peer.address(), 300));
  ASSERT_TRUE(waitReceived(1));
  const uint16_t id = queryId(peer.received[0]);
  sendFromStranger(nodeStatusAnswer(id, {{padName("STRANGER"), false}}));
  ASSERT_TRUE(h.waitReplies(1));
  EXPECT_TRUE(isTimeout(h.replies()[0]));
  EXPECT_EQ(out.text(), "Netbios: unknown id " + std::to_string(id) + "\n");
}

// A host that answers for another's pending id (the next id, as sequential
// ids make easy) neither completes that lookup nor disturbs its own.
TEST_F(ResolverTest, SpoofedAnswerForAnotherHostsLookupIsUnknown) {
  // A second responder whose pending id the peer will answer for.
  FakeNetbiosResponder silent{testing_support::uniqueLoopback()};
  silent.mode = FakeNetbiosResponder::Mode::Silent;
  peer.mode = FakeNetbiosResponder::Mode::Silent;
  CoutCapture out;
  h.send(lookup(peer.address(), 300));
  h.send(lookup(silent.address(), 300));
  ASSERT_TRUE(waitReceived(1));
  ASSERT_TRUE(testing_support::runUntil(
      h.looper(), [&] { return !silent.received.empty(); }, 5s));
  const uint16_t silentId = queryId(silent.received[0]);
  // From the peer's address, as its own answer would come.
  peer.sendBack(nodeStatusAnswer(silentId, {{padName("EVIL"), false}}));
  // Both lookups expire at 300 ms: the spoofed answer completed neither of them.
  ASSERT_TRUE(h.waitReplies(2));
  for (const auto& r : h.replies()) EXPECT_TRUE(isTimeout(r));
  EXPECT_EQ(out.text(), "Netbios: unknown id " + std::to_string(silentId) + "\n");
}

TEST_F(ResolverTest, AnswerBreakingARuleLeavesTheLookupToTimeOut) {
  peer.mode = FakeNetbiosResponder::Mode::Silent;
  CoutCapture out;
  h.send(lookup(peer.address(), 300));
  ASSERT_TRUE(waitReceived(1));
  std::string bad = nodeStatusAnswer(queryId(peer.received[0]), peer.names);
  // The 12-byte header and the 34-byte encoded name put RR_TYPE at bytes 46 and 47, so byte 47 is
  // its low byte.
  bad[47] = 0x20;  // RR_TYPE NB instead of NBSTAT
  peer.sendBack(bad);
  ASSERT_TRUE(h.waitReplies(1));
  EXPECT_TRUE(isTimeout(h.replies()[0]));
  // The packet's own rule check prints the line here, not "unknown id", and the lookup stays
  // pending until its timeout.
  EXPECT_EQ(out.text(), "NETBIOS: bad type\n");
}

// A sweep's answers come in bursts as large as its concurrency; the shared
// socket must hold a whole burst of the default 1024 rather than drop most.
TEST_F(ResolverTest, BurstOfAnswersToASweepIsNotLost) {
  // The kernel caps a socket's requested receive buffer at net.core.rmem_max. Below 1 MiB the
  // burst could not fit, so the test is skipped.
  std::ifstream cap("/proc/sys/net/core/rmem_max");
  long rmemMax = 0;
  cap >> rmemMax;
  if (rmemMax < (1 << 20)) GTEST_SKIP() << "net.core.rmem_max " << rmemMax << " caps the buffer";
  peer.mode = FakeNetbiosResponder::Mode::Silent;
  const size_t burst = 1024;
  // Queries go out in small steps: the peer's own buffer is the default one.
  for (size_t sent = 0; sent < burst; sent += 128) {
    for (size_t i = 0; i < 128; ++i) h.send(lookup(peer.address()));
    ASSERT_TRUE(waitReceived(sent + 128));
  }
  // The answers are sent while the harness loop is not running, so all 1024 pile up in the
  // resolver's socket until waitReplies drives the loop.
  for (size_t i = 0; i < burst; ++i)
    peer.sendBack(nodeStatusAnswer(queryId(peer.received[i]), peer.names));
  ASSERT_TRUE(h.waitReplies(burst));
  for (const auto& r : h.replies()) EXPECT_EQ(r.get<u32_id>(mbus::FLD_STATUS), mbus::STATUS_OK);
}

TEST_F(ResolverTest, AllIdsInFlightGiveTooManyRequests) {
  peer.mode = FakeNetbiosResponder::Mode::Silent;
  // A 60 s timeout keeps every lookup pending throughout the test, which uses every one of the
  // 65000 ids.
  for (int i = 0; i < 65000; ++i) h.send(lookup(peer.address(), 60000));
  EXPECT_TRUE(h.replies().empty());
  EXPECT_EQ(theResolver->pending.size(), 65000u);
  EXPECT_EQ(theResolver->ids.freeCount(), 0u);
  h.send(lookup(peer.address(), 60000));
  // Refused at once, inside the command handler.
  ASSERT_EQ(h.replies().size(), 1u);
  const message& r = h.replies()[0];
  EXPECT_EQ(r.get<u32_id>(mbus::FLD_STATUS), mbus::STATUS_FAILED);
  EXPECT_EQ(r.get<string_id>(mbus::FLD_ERR_TEXT), "too many requests");
  EXPECT_TRUE(r.has(FLD_ELAPSED));
  EXPECT_EQ(theResolver->pending.size(), 65000u);
}

// As when the socket could not be made at start-up: every lookup fails at its
// send and gives its id back; raw datagrams vanish without a reply.
TEST_F(ResolverTest, DeadSharedSocketFailsLookupsWithTheSendtoText) {
  // Closing the socket makes every later send fail with EBADF.
  theResolver->udpSocket->close();
  h.send(lookup(peer.address()));
  // The query leaves with the pass's batch, and fails there.
  ASSERT_TRUE(h.waitReplies(1));
  EXPECT_EQ(h.replies()[0].get<u32_id>(mbus::FLD_STATUS), mbus::STATUS_FAILED);
  EXPECT_EQ(h.replies()[0].get<string_id>(mbus::FLD_ERR_TEXT), "sendto: Bad file descriptor");
  EXPECT_TRUE(h.replies()[0].has(FLD_ELAPSED));
  // The failed lookup gave its id back and left nothing pending.
  EXPECT_EQ(theResolver->ids.freeCount(), 65000u);
  EXPECT_TRUE(theResolver->pending.empty());

  message raw;
  raw.insert<u32_id>(FLD_CMD, CMD_SEND_DATAGRAM);
  raw.insert<be32_id>(FLD_ADDRESS, peer.address());
  raw.insert<u32_id>(FLD_PORT, 137);
  raw.insert<string_id>(FLD_PAYLOAD, "x");
  h.send(raw);
  // A raw datagram never gets a reply, so the count stays at the one from the failed lookup.
  h.runFor(100ms);
  EXPECT_EQ(h.replies().size(), 1u);
  EXPECT_TRUE(peer.received.empty());
}

// Queries of one pass leave in one batch; a query the system refuses (a
// broadcast, without SO_BROADCAST) fails only its own lookup, with the
// sendto text, and the lookups around it go on.
TEST_F(ResolverTest, RefusedQueryInABatchFailsOnlyItsLookup) {
  FakeNetbiosResponder other{testing_support::uniqueLoopback()};
  h.send(lookup(peer.address()));
  // Without SO_BROADCAST the system refuses to send to the broadcast address with EACCES, which is
  // where "Permission denied" comes from.
  h.send(lookup(htonl(INADDR_BROADCAST)));
  h.send(lookup(other.address()));
  ASSERT_TRUE(h.waitReplies(3));
  int ok = 0;
  for (const message& r : h.replies()) {
    if (r.get<u32_id>(mbus::FLD_STATUS) == mbus::STATUS_OK) {
      ++ok;
    } else {
      EXPECT_EQ(r.get<u32_id>(mbus::FLD_STATUS), mbus::STATUS_FAILED);
      EXPECT_EQ(r.get<string_id>(mbus::FLD_ERR_TEXT), "sendto: Permission denied");
    }
  }
  EXPECT_EQ(ok, 2);
  EXPECT_TRUE(theResolver->pending.empty());
  EXPECT_EQ(theResolver->ids.freeCount(), 65000u);
}

TEST_F(ResolverTest, RawDatagramDeliversExactPayloadWithoutReply) {
  const uint32_t address = testing_support::uniqueLoopback();
  const int sink = testing_support::boundUdpSocket(address, 0);
  const uint16_t port = testing_support::localPort(sink);
  // Embedded zeros, an empty payload and 1400 zero bytes check that the payload's length is kept
  // exactly, not cut at a zero byte.
  const std::string payloads[] = {std::string("a\0b\0\xff", 5), std::string(), "hello",
                                  std::string(1400, '\0')};
  for (const auto& payload : payloads) {
    message m;
    m.insert<u32_id>(FLD_CMD, CMD_SEND_DATAGRAM);
    m.insert<be32_id>(FLD_ADDRESS, address);
    // For example, with port 40000 the field holds 0x30000 + 40000 = 236608, and its low 16 bits
    // give 40000 back.
    m.insert<u32_id>(FLD_PORT, 0x30000u + port);  // only the low 16 bits count
    m.insert<string_id>(FLD_PAYLOAD, payload);
    h.send(m);
    h.settle();
    // Starting from "unset" means an empty payload matches only if an empty datagram really
    // arrived.
    std::string got = "unset";
    ASSERT_TRUE(testing_support::receiveWithin(sink, got, 5000));
    EXPECT_EQ(got, payload);
  }
  h.runFor(100ms);
  // Raw sends produce no reply at all.
  EXPECT_TRUE(h.replies().empty());
  ::close(sink);
}

TEST_F(ResolverTest, WhatComesBackAfterARawDatagramIsDecoded) {
  message m;
  m.insert<u32_id>(FLD_CMD, CMD_SEND_DATAGRAM);
  m.insert<be32_id>(FLD_ADDRESS, peer.address());
  m.insert<u32_id>(FLD_PORT, 137);
  m.insert<string_id>(FLD_PAYLOAD, "ping");
  CoutCapture out;
  h.send(m);
  ASSERT_TRUE(waitReceived(1));
  EXPECT_EQ(peer.received[0], "ping");
  // The resolver decodes everything that arrives on its shared socket. Four bytes are fewer than
  // the 12-byte header, so the result is "too small".
  peer.sendBack("pong");
  // A genuine empty datagram is a datagram too, shorter than any header.
  peer.sendBack("");
  ASSERT_TRUE(testing_support::runUntil(
      h.looper(), [&] { return out.text().size() >= 2 * strlen("NETBIOS: too small\n"); }, 5s));
  h.runFor(50ms);
  EXPECT_EQ(out.text(), "NETBIOS: too small\nNETBIOS: too small\n");
  EXPECT_TRUE(h.replies().empty());
}

}  // namespace
