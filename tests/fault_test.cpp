// The service under faults: out of descriptors, thousands of lookups timing
// out at once, clients that vanish mid-frame. No crash, nothing lost, every
// answered command answered exactly once.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <map>
#include <sstream>
#include <thread>

#include "mbus/reserved.hpp"
#include "mbus/thin_runner.hpp"
#include "protocol/fields.hpp"
#include "support/harness.hpp"
#include "support/loopback.hpp"
#include "support/probe_messages.hpp"
#include "support/process.hpp"
#include "support/unix_peer.hpp"
#include "testkit/nats_server.hpp"
#include "testkit/process.hpp"
#include "testkit/temp_dir.hpp"
#include "testkit/wait.hpp"
#include "transport/client.hpp"
#include "transport/url/bus_url.hpp"

using namespace testing_support;
using mbus::message;
using mbus::u32_id;

namespace {

// A TCP listener that never accepts: connections complete in its backlog
// and then hear nothing.
struct MuteListener {
  uint32_t address = uniqueLoopback();
  uint16_t port = 0;
  int fd = -1;
  MuteListener() {
    fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = address;
    EXPECT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
    EXPECT_EQ(listen(fd, 1024), 0);
    socklen_t len = sizeof sa;
    getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
    port = ntohs(sa.sin_port);
  }
  ~MuteListener() { close(fd); }
};

// User plus system CPU time of a process, in clock ticks.
long cpuTicks(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  std::istringstream rest(stat.substr(stat.rfind(')') + 2));
  std::string field;
  long utime = 0, stime = 0;
  for (int i = 3; i <= 15 && rest >> field; ++i) {
    if (i == 14) utime = std::stol(field);
    if (i == 15) stime = std::stol(field);
  }
  return utime + stime;
}

message withSeq(message m, uint32_t seq) {
  m.insert<u32_id>(mbus::FLD_SEQ, seq);
  return m;
}

}  // namespace

TEST(Faults, DescriptorExhaustionFailsProbesClearlyAndRecovers) {
  testkit::TempDir dir;
  const std::string sock = dir.file("sonde.sock");
  MuteListener peer;
  const uint32_t silentUdp = uniqueLoopback();
  auto service = testkit::Process::fork([&] {
    // Room for the service's own descriptors, two clients and a few probes.
    rlimit rl{40, 40};
    setrlimit(RLIMIT_NOFILE, &rl);
    return testkit::exec({program("sonded")}, {{"SONDE_BUS", "unix:" + sock}});
  });
  ASSERT_TRUE(testkit::waitForUnixSocket(sock)) << service.output();

  RawUnixClient a(sock);
  ASSERT_TRUE(a.connected());
  ProbeScript hold;
  hold.expect1 = "never sent by the peer";
  hold.timeoutMs = 3000;
  constexpr uint32_t kTcp = 60, kUdp = 10;
  for (uint32_t i = 0; i < kTcp; ++i)
    ASSERT_TRUE(a.send(withSeq(probeCommand(CMD_TCP_PROBE, peer.address, peer.port, hold), i)));
  for (uint32_t i = 0; i < kUdp; ++i)
    ASSERT_TRUE(a.send(withSeq(probeCommand(CMD_UDP_PROBE, silentUdp, 9, hold), kTcp + i)));

  // A client arriving while descriptors are gone waits in the backlog, and
  // the listener does not spin meanwhile.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  RawUnixClient b(sock);
  ASSERT_TRUE(b.connected());
  message unknown;
  unknown.insert<u32_id>(FLD_CMD, 99);
  ASSERT_TRUE(b.send(withSeq(unknown, 7)));
  const long before = cpuTicks(service.pid());
  std::this_thread::sleep_for(std::chrono::seconds(1));
  const long spent = cpuTicks(service.pid()) - before;
  EXPECT_LT(spent, sysconf(_SC_CLK_TCK) / 2) << "the service spun while out of descriptors";

  std::map<uint32_t, std::string> outcome;
  for (uint32_t i = 0; i < kTcp + kUdp; ++i) {
    auto r = a.read(std::chrono::seconds(10));
    ASSERT_TRUE(r) << "reply " << i << " missing";
    const uint32_t seq = r->get<u32_id>(mbus::FLD_SEQ);
    EXPECT_TRUE(outcome.emplace(seq, describeReply(*r, seq < kTcp ? 1 : 2)).second)
        << "second reply for " << seq;
  }
  size_t exhausted = 0, timedOut = 0;
  for (auto& [seq, text] : outcome) {
    if (text == "failed: socket: Too many open files")
      ++exhausted;
    else if (text == "timeout")
      ++timedOut;
    else
      ADD_FAILURE() << seq << ": " << text;
  }
  EXPECT_GT(exhausted, 0u);
  EXPECT_GT(timedOut, 0u);
  // The TCP probes took every descriptor first: each UDP probe says so at
  // once instead of waiting for its timeout.
  for (uint32_t i = kTcp; i < kTcp + kUdp; ++i)
    EXPECT_EQ(outcome[i], "failed: socket: Too many open files") << "UDP probe " << i;

  // Descriptors are back: the waiting client is served, new probes work.
  auto late = b.read(std::chrono::seconds(10));
  ASSERT_TRUE(late);
  EXPECT_EQ(late->get<u32_id>(mbus::FLD_ERR_CODE), mbus::ERR_UNKNOWN_COMMAND);
  ProbeScript connectOnly;
  connectOnly.timeoutMs = 3000;
  ASSERT_TRUE(
      a.send(withSeq(probeCommand(CMD_TCP_PROBE, peer.address, peer.port, connectOnly), 500)));
  auto fresh = a.read(std::chrono::seconds(10));
  ASSERT_TRUE(fresh);
  EXPECT_EQ(describeReply(*fresh, CMD_TCP_PROBE), "ok");

  EXPECT_EQ(service.stop(SIGTERM), 0);
  const std::string out = service.output();
  EXPECT_NE(out.find("unix: accept: Too many open files"), std::string::npos) << out;
  EXPECT_NE(out.find("UDP: socket: 24"), std::string::npos) << out;
}

TEST(Faults, TenThousandLookupsTimingOutAtOnceAreEachAnsweredOnce) {
  ServiceHarness h;
  auto client = transport::inProcessClient(h.looper());
  const uint32_t silent = uniqueLoopback();  // nothing listens on its port 137
  constexpr size_t kLookups = 10000;
  std::vector<int> replies(kLookups, 0);
  size_t timeouts = 0, total = 0;
  for (size_t i = 0; i < kLookups; ++i) {
    message m;
    m.insert<u32_id>(FLD_CMD, CMD_NETBIOS_LOOKUP);
    m.insert<mbus::be32_id>(FLD_ADDRESS, silent);
    m.insert<u32_id>(FLD_TIMEOUT, 1000);
    client->send(std::move(m), [&, i](message&& r) {
      ++replies[i];
      ++total;
      if (r.get<u32_id>(mbus::FLD_ERR_CODE) == mbus::ERR_TIMEOUT) ++timeouts;
    });
  }
  ASSERT_TRUE(runUntil(
      h.looper(), [&] { return total >= kLookups; }, std::chrono::seconds(30)));
  h.runFor(std::chrono::milliseconds(300));
  EXPECT_EQ(total, kLookups);
  EXPECT_EQ(timeouts, kLookups);
  EXPECT_EQ(std::count(replies.begin(), replies.end(), 1), static_cast<long>(kLookups));
}

// SIGTERM while a service on the NATS bus holds 10,000 requests: each one is
// answered "service stopping" once the stop's grace is over, and every one
// of those replies reaches the broker before the service lets go of it.
TEST(Faults, SigtermWithTenThousandNatsRequestsInFlightLosesNone) {
  testkit::NatsServer broker({"-D"});  // its log tells how each client left
  ASSERT_TRUE(broker.ready()) << broker.log();
  const std::string name = "stop" + std::to_string(getpid());
  auto service = testkit::Process::spawn({SONDE_BIN_DIR "/sonded"},
                                         {{"SONDE_BUS", broker.url()}, {"SONDE_NAME", name}});
  const std::string url = broker.url() + "?instance=" + name;
  ASSERT_TRUE(testkit::waitServing(url)) << service.output();
  const long before = broker.deliveredByName()["sonded " + name];

  mbus::ThinRunner loop;
  std::string error;
  transport::ClientOptions options;
  options.timeLimitMs = 60000;
  auto client = transport::connectClient(loop, url, error, options);
  ASSERT_TRUE(client) << error;
  constexpr size_t kRequests = 10000;
  const uint32_t silent = uniqueLoopback();  // lookups there wait for their timeout
  size_t answered = 0;
  std::map<std::string, size_t> outcomes;
  for (size_t i = 0; i < kRequests; ++i) {
    message m;
    m.insert<u32_id>(FLD_CMD, CMD_NETBIOS_LOOKUP);
    m.insert<mbus::be32_id>(FLD_ADDRESS, silent);
    m.insert<u32_id>(FLD_TIMEOUT, 60000);
    client->send(std::move(m), [&](message&& r) {
      ++answered;
      ++outcomes[r.get<mbus::string_id>(mbus::FLD_ERR_TEXT)];
    });
  }
  // Every request is in the service before the signal.
  ASSERT_TRUE(runUntil(
      loop, [&] { return broker.deliveredByName()["sonded " + name] - before >= long(kRequests); },
      std::chrono::seconds(30)))
      << service.output();
  ASSERT_EQ(answered, 0u);
  kill(service.pid(), SIGTERM);
  runUntil(
      loop, [&] { return answered == kRequests && !service.running(); }, std::chrono::seconds(30));
  EXPECT_EQ(service.wait(std::chrono::seconds(0)), 0) << service.output();
  EXPECT_EQ(answered, kRequests) << "lost " << kRequests - answered << " of " << kRequests;
  EXPECT_EQ(outcomes["service stopping"], kRequests);
  EXPECT_EQ(service.output().find("may not have been sent"), std::string::npos) << service.output();
  // A reset would have made the broker drop what it had not read yet.
  EXPECT_NE(broker.log().find("sonded " + name + "\" - Client connection closed: Client Closed"),
            std::string::npos)
      << broker.log();
}

TEST(Faults, ClientsVanishingMidFrameLeaveOthersUntouched) {
  UnixSonded service;
  ASSERT_TRUE(service.serving()) << service.process().output();
  const std::string& sock = service.socket();
  RawUnixClient steady(sock);
  message unknown;
  unknown.insert<u32_id>(FLD_CMD, 99);
  for (std::string_view cut :
       {std::string_view("\0\0", 2), std::string_view("\0\0\0\x20\xa1", 5)}) {
    RawUnixClient gone(sock);
    ASSERT_TRUE(gone.sendRaw(cut));
    gone.close();
    ASSERT_TRUE(steady.send(withSeq(unknown, 1)));
    auto r = steady.read();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->get<u32_id>(mbus::FLD_ERR_CODE), mbus::ERR_UNKNOWN_COMMAND);
  }
  EXPECT_EQ(service.process().stop(SIGTERM), 0);
}
