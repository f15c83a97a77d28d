// The real sonded stopped by SIGTERM with work in hand on the unix bus:
// every reply it queued reaches a client that reads only after the signal,
// and every request in flight to a silent peer gets exactly one reply,
// "service stopping", before the end of the stream and an exit status of 0.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <linux/sockios.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <set>

#include "mbus/errors.hpp"
#include "mbus/reserved.hpp"
#include "protocol/fields.hpp"
#include "support/fake_tcp_server.hpp"
#include "support/loopback.hpp"
#include "support/probe_messages.hpp"
#include "support/process.hpp"
#include "support/unix_peer.hpp"
#include "testkit/wait.hpp"
#include "transport/unix/frame.hpp"

using mbus::message;
using mbus::string_id;
using mbus::u32_id;
using namespace testing_support;

namespace {

message withSeq(message m, uint32_t seq) {
  m.insert<u32_id>(mbus::FLD_SEQ, seq);
  return m;
}

message unknownCommand(uint32_t seq) {
  message m;
  m.insert<u32_id>(FLD_CMD, 99);
  return withSeq(std::move(m), seq);
}

// Until the service has read every byte this client wrote: on a unix stream
// socket they count as the writer's until the reader takes them.
bool waitAllTaken(const RawUnixClient& client) {
  return testkit::waitUntil(
      [&] {
        int unread = -1;
        return ioctl(client.fd(), SIOCOUTQ, &unread) == 0 && unread == 0;
      },
      10s);
}

TEST(UnixDrain, ClientReadingOnlyAfterTheSignalGetsEveryQueuedReplyThenTheEnd) {
  UnixSonded sonded;
  ASSERT_TRUE(sonded.serving()) << sonded.process().output();
  RawUnixClient client(sonded.socket());
  constexpr uint32_t kRequests = 20000;
  std::string burst;
  for (uint32_t seq = 1; seq <= kRequests; ++seq)
    transport::appendFrame(unknownCommand(seq), burst);
  ASSERT_TRUE(client.sendRaw(burst));
  ASSERT_TRUE(waitAllTaken(client));
  // Handled in the pass that read them, before the signal's pass.
  ASSERT_EQ(kill(sonded.process().pid(), SIGTERM), 0);
  std::set<uint32_t> seen;
  while (auto r = client.read()) {
    EXPECT_EQ(r->get<u32_id>(mbus::FLD_ERR_CODE), mbus::ERR_UNKNOWN_COMMAND);
    EXPECT_TRUE(seen.insert(r->get<u32_id>(mbus::FLD_SEQ)).second);
  }
  EXPECT_EQ(seen.size(), kRequests);
  EXPECT_EQ(sonded.process().wait(), 0) << sonded.process().output();
}

TEST(UnixDrain, RequestsInFlightToSilentPeersEachGetServiceStoppingOnce) {
  UnixSonded sonded;
  testkit::Process& service = sonded.process();
  ASSERT_TRUE(sonded.serving()) << service.output();
  // Peers that never answer: a TCP listener that never accepts, a UDP
  // socket nobody reads, an address where nothing serves NetBIOS.
  FakeTcpServer tcpPeer(nullptr, false);
  const uint32_t udpAddress = uniqueLoopback();
  const int udpPeer = boundUdpSocket(udpAddress, 0);
  const uint32_t netbiosAddress = uniqueLoopback();
  ProbeScript script{.send1 = "PING\r\n", .expect1 = "PONG", .timeoutMs = 600000};
  std::map<uint32_t, message> requests;  // by seq
  uint32_t seq = 1;
  for (int i = 0; i < 100; ++i) {
    requests[seq] =
        withSeq(probeCommand(CMD_TCP_PROBE, tcpPeer.address(), tcpPeer.port(), script), seq);
    ++seq;
    requests[seq] =
        withSeq(probeCommand(CMD_UDP_PROBE, udpAddress, localPort(udpPeer), script), seq);
    ++seq;
    message lookup;
    lookup.insert<u32_id>(FLD_CMD, CMD_NETBIOS_LOOKUP);
    lookup.insert<mbus::be32_id>(FLD_ADDRESS, netbiosAddress);
    lookup.insert<u32_id>(FLD_TIMEOUT, 600000);
    requests[seq] = withSeq(std::move(lookup), seq);
    ++seq;
  }
  RawUnixClient client(sonded.socket());
  std::string burst;
  for (const auto& [s, m] : requests) transport::appendFrame(m, burst);
  constexpr uint32_t kMarker = 100000;
  transport::appendFrame(unknownCommand(kMarker), burst);
  ASSERT_TRUE(client.sendRaw(burst));
  // Requests are taken in order: all are in flight once the marker's
  // answer is back.
  auto marker = client.read();
  ASSERT_TRUE(marker);
  ASSERT_EQ(marker->get<u32_id>(mbus::FLD_SEQ), kMarker);

  ASSERT_EQ(kill(service.pid(), SIGTERM), 0);
  // No new clients, and nothing new from this one, while it drains.
  ASSERT_TRUE(testkit::waitUntil([&] { return !std::filesystem::exists(sonded.socket()); }, 5s));
  EXPECT_FALSE(RawUnixClient(sonded.socket()).connected());
  constexpr uint32_t kLate = 100001;
  EXPECT_TRUE(client.send(unknownCommand(kLate)));

  std::map<uint32_t, int> replies;
  while (auto r = client.read(10s)) {
    const uint32_t s = r->get<u32_id>(mbus::FLD_SEQ);
    ++replies[s];
    EXPECT_EQ(r->get<u32_id>(mbus::FLD_ERR_CODE), mbus::ERR_SERVICE_STOPPING) << s;
    EXPECT_EQ(r->get<string_id>(mbus::FLD_ERR_TEXT), "service stopping") << s;
  }
  EXPECT_EQ(replies.size(), requests.size());
  for (const auto& [s, n] : replies) {
    EXPECT_EQ(n, 1) << "seq " << s;
    EXPECT_TRUE(requests.count(s)) << "seq " << s;
  }
  EXPECT_EQ(service.wait(), 0) << service.output();
  EXPECT_TRUE(service.waitForOutput("unix: stopping with 300 requests unfinished", 0ms))
      << service.output();
  close(udpPeer);
}

}  // namespace
