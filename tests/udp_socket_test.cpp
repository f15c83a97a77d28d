#include "net/udp_socket.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <netinet/in.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstring>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "mbus/thin_runner.hpp"
#include "support/counted.hpp"
#include "support/cout_capture.hpp"
#include "support/harness.hpp"
#include "support/loop_check.hpp"
#include "support/loopback.hpp"
#include "support/private_network.hpp"
#include "testkit/process.hpp"

using support::Ref;
using testing_support::CoutCapture;
using namespace std::chrono_literals;

namespace {

struct Received {
  bool failed;
  std::string bytes;
  bool dataNull;
  uint32_t sourceAddress;
  uint32_t sourcePort;
  int error;
};

// True when ::1 can be bound here: IPv6 may be off on the host.
bool loopback6Up() {
  const int fd = socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in6 sa{};
  sa.sin6_family = AF_INET6;
  sa.sin6_addr = in6addr_loopback;
  const bool up = bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
  close(fd);
  return up;
}

class UdpSocketTest : public ::testing::Test {
 protected:
  void SetUp() override {
    peerAddress = testing_support::uniqueLoopback();
    peer = testing_support::boundUdpSocket(peerAddress, 0);
    peerPort = testing_support::localPort(peer);
  }
  void TearDown() override { ::close(peer); }

  // A bound socket whose datagrams land in received.
  Ref<UdpSocket> openBound(bool withCallback = true) {
    Ref<UdpSocket> s(new UdpSocket(loop));
    s->open();
    s->bindAny();
    if (withCallback) listen(*s);
    return s;
  }
  void listen(UdpSocket& s) {
    s.onDatagram = [this](const Datagram& d) {
      received.push_back({d.failed,
                          d.data ? std::string(reinterpret_cast<const char*>(d.data),
                                               static_cast<size_t>(d.length))
                                 : std::string(),
                          d.data == nullptr, d.sourceAddress, d.sourcePort, d.error});
    };
  }
  // Sends from the peer to the socket under test.
  void peerSend(const UdpSocket& s, const std::string& bytes) {
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    to.sin_port = htons(testing_support::localPort(s.descriptor));
    ASSERT_EQ(
        ::sendto(peer, bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to),
        static_cast<ssize_t>(bytes.size()));
  }
  bool waitFor(size_t n) {
    return testing_support::runUntil(
        loop, [&] { return received.size() >= n; }, std::chrono::seconds(5));
  }

  mbus::ThinRunner loop;
  testing_support::LoopEndsEmpty ends{loop};
  uint32_t peerAddress = 0;
  uint16_t peerPort = 0;
  int peer = -1;
  std::vector<Received> received;
};

TEST_F(UdpSocketTest, DeliversDatagramWithSource) {
  auto s = openBound();
  peerSend(*s, "hello");
  ASSERT_TRUE(waitFor(1));
  EXPECT_FALSE(received[0].failed);
  EXPECT_EQ(received[0].bytes, "hello");
  EXPECT_EQ(received[0].sourceAddress, peerAddress);
  EXPECT_EQ(received[0].sourcePort, peerPort);
  EXPECT_EQ(received[0].error, 0);
}

// The source of each datagram, whatever the socket's family: an IPv6 peer's
// address is read whole, not as if it were an IPv4 one.
TEST_F(UdpSocketTest, SourceOfEitherFamily) {
  if (!loopback6Up()) {
    std::string why;
    ASSERT_TRUE(testing_support::enterPrivateNetwork(why)) << why;
  }
  const support::IP6Addr v6Loopback = *support::IP6Addr::parse("::1");
  for (const int family : {AF_INET, AF_INET6}) {
    SCOPED_TRACE(family == AF_INET ? "IPv4" : "IPv6");
    Ref<UdpSocket> s(new UdpSocket(loop));
    s->open(family);
    s->bindAny();
    std::vector<Datagram> got;
    s->onDatagram = [&](const Datagram& d) { got.push_back(d); };
    // The peer: its own 127.x.y.z, or ::1 on a port of its own.
    const int from = socket(family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_storage at{};
    socklen_t atLength;
    if (family == AF_INET) {
      auto& sa = reinterpret_cast<sockaddr_in&>(at);
      sa.sin_family = AF_INET;
      sa.sin_addr.s_addr = peerAddress;
      atLength = sizeof sa;
    } else {
      auto& sa = reinterpret_cast<sockaddr_in6&>(at);
      sa.sin6_family = AF_INET6;
      sa.sin6_addr = in6addr_loopback;
      atLength = sizeof sa;
    }
    ASSERT_EQ(bind(from, reinterpret_cast<sockaddr*>(&at), atLength), 0) << strerror(errno);
    const uint16_t fromPort = testing_support::localPort(from);
    const support::Endpoint to =
        family == AF_INET
            ? support::Endpoint(support::IPAddr{htonl(INADDR_LOOPBACK)},
                                testing_support::localPort(s->descriptor))
            : support::Endpoint(v6Loopback, testing_support::localPort(s->descriptor));
    ASSERT_EQ(sendto(from, "six", 3, 0, to.addr(), to.length()), 3) << strerror(errno);
    ASSERT_TRUE(testing_support::runUntil(
        loop, [&] { return !got.empty(); }, 5s));
    close(from);
    EXPECT_FALSE(got[0].failed);
    EXPECT_EQ(got[0].sourceFamily, family);
    EXPECT_EQ(got[0].sourcePort, fromPort);
    if (family == AF_INET) {
      EXPECT_EQ(got[0].sourceAddress, peerAddress);
    } else {
      EXPECT_EQ(got[0].sourceAddress6, v6Loopback);
      EXPECT_EQ(got[0].sourceAddress, 0u);
    }
    s->onDatagram = nullptr;
  }
}

TEST_F(UdpSocketTest, ZeroByteDatagramIsNotAFailure) {
  auto s = openBound();
  peerSend(*s, "");
  ASSERT_TRUE(waitFor(1));
  EXPECT_FALSE(received[0].failed);
  EXPECT_EQ(received[0].bytes, "");
  EXPECT_EQ(received[0].error, 0);
  EXPECT_EQ(received[0].sourceAddress, peerAddress);
}

TEST_F(UdpSocketTest, LongDatagramIsCutTo4096Bytes) {
  auto s = openBound();
  std::string big(5000, 'x');
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 7);
  peerSend(*s, big);
  ASSERT_TRUE(waitFor(1));
  EXPECT_EQ(received[0].bytes, big.substr(0, 4096));
}

TEST_F(UdpSocketTest, BurstIsDeliveredWholeAndInOrder) {
  auto s = openBound();
  // More than one readiness report reads: the rest wait for the next report.
  const int count = 3 * UdpSocket::kReadsPerReport + 5;
  for (int i = 0; i < count; ++i) peerSend(*s, std::to_string(i));
  ASSERT_TRUE(waitFor(count));
  for (int i = 0; i < count; ++i) EXPECT_EQ(received[i].bytes, std::to_string(i));
}

TEST_F(UdpSocketTest, DatagramBeforeCallbackIsDropped) {
  auto s = openBound(false);
  peerSend(*s, "early");
  // Give the loop a chance to read (and drop) it.
  testing_support::runUntil(
      loop, [] { return false; }, std::chrono::milliseconds(100));
  listen(*s);
  peerSend(*s, "late");
  ASSERT_TRUE(waitFor(1));
  testing_support::runUntil(
      loop, [] { return false; }, std::chrono::milliseconds(50));
  ASSERT_EQ(received.size(), 1u);
  EXPECT_EQ(received[0].bytes, "late");
}

TEST_F(UdpSocketTest, RefusedReceiveIsDeliveredAsFailedWithoutALine) {
  // A peer port that nothing listens on: the send draws an ICMP port
  // unreachable, which the next receive on the connected socket reports.
  const int closedPeer = testing_support::boundUdpSocket(peerAddress, 0);
  const uint16_t deadPort = testing_support::localPort(closedPeer);
  ::close(closedPeer);
  auto s = openBound();
  CoutCapture out;
  s->connectTo(peerAddress, deadPort);
  s->send("x", 1);
  ASSERT_TRUE(waitFor(1));
  EXPECT_TRUE(received[0].failed);
  EXPECT_TRUE(received[0].dataNull);
  EXPECT_EQ(received[0].error, ECONNREFUSED);
  EXPECT_EQ(received[0].sourceAddress, 0u);
  EXPECT_EQ(out.text(), "");
}

TEST_F(UdpSocketTest, ConnectUsesLow16BitsOfPort) {
  auto s = openBound();
  CoutCapture out;
  s->connectTo(peerAddress, 0x10000u + peerPort);
  s->send("to-peer", 7);
  std::string got;
  ASSERT_TRUE(testing_support::receiveWithin(peer, got, 5000));
  EXPECT_EQ(got, "to-peer");
  EXPECT_EQ(out.text(), "");
  // Only the connected peer's datagrams come in.
  const int other = testing_support::boundUdpSocket(testing_support::uniqueLoopback(), 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  to.sin_port = htons(testing_support::localPort(s->descriptor));
  ::sendto(other, "stranger", 8, 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
  ::close(other);
  sockaddr_in back{};
  back.sin_family = AF_INET;
  back.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  back.sin_port = to.sin_port;
  ::sendto(peer, "answer", 6, 0, reinterpret_cast<sockaddr*>(&back), sizeof back);
  ASSERT_TRUE(waitFor(1));
  testing_support::runUntil(
      loop, [] { return false; }, std::chrono::milliseconds(50));
  ASSERT_EQ(received.size(), 1u);
  EXPECT_EQ(received[0].bytes, "answer");
}

// With SO_REUSEADDR, binds to port 0 hand out shared ports now and then
// (several in every 800 on Linux); without it every port is distinct.
TEST_F(UdpSocketTest, BoundSocketsNeverShareAPort) {
  std::vector<Ref<UdpSocket>> sockets;
  std::set<uint16_t> ports;
  for (int i = 0; i < 800; ++i) {
    sockets.push_back(openBound());
    ASSERT_GE(sockets.back()->descriptor, 0);
    const uint16_t port = testing_support::localPort(sockets.back()->descriptor);
    EXPECT_NE(port, 0);
    EXPECT_TRUE(ports.insert(port).second) << "port " << port << " handed out twice";
  }
}

using CountedSocket = testing_support::Counted<UdpSocket>;

// Released inside its callback with more datagrams queued: the socket closes
// there and then, hands nothing more on, and is destroyed once the pass is
// over, not under the callable still running.
TEST_F(UdpSocketTest, ReleasingLastReferenceInsideCallbackIsSafe) {
  int destroyed = 0;
  Ref<UdpSocket> s(new CountedSocket(destroyed, loop));
  s->open();
  s->bindAny();
  const int fd = s->descriptor;
  const uint16_t port = testing_support::localPort(fd);
  int calls = 0;
  bool closedAtOnce = false;
  int destroyedInside = -1;
  const std::string tag(64, 't');  // on the heap: ASan sees a freed capture
  std::string tagAfter;
  s->onDatagram = [&, tag](const Datagram&) {
    ++calls;
    s.reset();  // the last reference
    closedAtOnce = ::fcntl(fd, F_GETFD) == -1 && errno == EBADF;
    destroyedInside = destroyed;
    tagAfter = tag;
  };
  const size_t before = loop.registeredCount();
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  to.sin_port = htons(port);
  // Several datagrams queued: none after the first may reach the socket.
  for (const char* d : {"a", "b", "c", "d", "e"})
    ::sendto(peer, d, 1, 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
  ASSERT_TRUE(testing_support::runUntil(loop, [&] { return calls > 0; }));
  EXPECT_EQ(destroyed, 1);  // at the end of that pass
  testing_support::runUntil(
      loop, [] { return false; }, std::chrono::milliseconds(50));
  EXPECT_EQ(calls, 1);
  EXPECT_TRUE(closedAtOnce);
  EXPECT_EQ(destroyedInside, 0);
  EXPECT_EQ(tagAfter, tag);
  EXPECT_EQ(destroyed, 1);
  EXPECT_FALSE(s);
  EXPECT_FALSE(loop.isRegistered(fd));
  EXPECT_EQ(loop.registeredCount(), before - 1);
}

TEST_F(UdpSocketTest, ReleasingInsideCallbackOfAFailedReceiveIsSafe) {
  const int closedPeer = testing_support::boundUdpSocket(peerAddress, 0);
  const uint16_t deadPort = testing_support::localPort(closedPeer);
  ::close(closedPeer);
  Ref<UdpSocket> s(new UdpSocket(loop));
  s->open();
  s->bindAny();
  s->connectTo(peerAddress, deadPort);
  int failures = 0;
  s->onDatagram = [&](const Datagram& d) {
    failures += d.failed;
    s.reset();
  };
  s->send("x", 1);
  ASSERT_TRUE(testing_support::runUntil(loop, [&] { return !s; }));
  EXPECT_EQ(failures, 1);
}

TEST_F(UdpSocketTest, DestructionUnregistersAndCloses) {
  int fd;
  {
    auto s = openBound();
    fd = s->descriptor;
    ASSERT_TRUE(loop.isRegistered(fd));
  }
  EXPECT_FALSE(loop.isRegistered(fd));
  EXPECT_EQ(::fcntl(fd, F_GETFD), -1);
  EXPECT_EQ(errno, EBADF);
}

// Runs fn in a child process in which socket() fails with EMFILE, and
// returns what fn wrote to standard output there. A seccomp filter stands in
// for descriptor exhaustion, which would also starve the sanitizers' runtime.
std::string coutWithSocketFailing(const std::function<void()>& fn) {
  auto child = testkit::Process::fork(
      [&] {
        sock_filter filter[] = {
            BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
            BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_socket, 0, 1),
            BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | (EMFILE & SECCOMP_RET_DATA)),
            BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
        };
        sock_fprog prog{static_cast<unsigned short>(std::size(filter)), filter};
        if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 ||
            ::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &prog) != 0)
          return 3;
        fn();
        return 0;
      },
      testkit::Output::Separate);
  EXPECT_EQ(child.wait(30s), 0) << child.errors();
  return child.output();
}

TEST_F(UdpSocketTest, FailedOpenLeavesADeadSocketThatLogsEveryCall) {
  const std::string lines = coutWithSocketFailing([this] {
    const size_t registeredBefore = loop.registeredCount();
    Ref<UdpSocket> s(new UdpSocket(loop));
    s->open();
    std::cout << "descriptor " << s->descriptor << std::endl;
    s->bindAny();
    s->connectTo(htonl(0x7f000001), 0x10089);
    s->send("x", 1);
    std::cout << "descriptor " << s->descriptor << ", registered "
              << loop.registeredCount() - registeredBefore << std::endl;
  });
  EXPECT_EQ(lines,
            "UDP: socket: 24\n"
            "descriptor -1\n"
            "UDP: bind: 9\n"
            "UDP: connect 127.0.0.1:65673: 9\n"
            "UDP: send: 9\n"
            "descriptor -1, registered 0\n");
}

TEST_F(UdpSocketTest, FailedBindClosesAndUnregisters) {
  Ref<UdpSocket> s(new UdpSocket(loop));
  s->open();
  const int fd = s->descriptor;
  ASSERT_TRUE(loop.isRegistered(fd));
  // A second bind of a bound socket fails with EINVAL.
  s->bindAny();
  CoutCapture out;
  s->bindAny();
  EXPECT_EQ(out.text(), "UDP: bind: 22\n");
  EXPECT_EQ(s->descriptor, -1);
  EXPECT_FALSE(loop.isRegistered(fd));
}

// The socket is closed without first being taken out of the epoll set,
// which is sound only while this process holds the sole reference: a
// program started meanwhile must not inherit it.
TEST_F(UdpSocketTest, SocketIsNotInheritedByProgramsStarted) {
  for (int family : {AF_INET, AF_INET6}) {
    SCOPED_TRACE(family);
    Ref<UdpSocket> s(new UdpSocket(loop));
    s->open(family);
    ASSERT_GE(s->descriptor, 0);
    EXPECT_TRUE(::fcntl(s->descriptor, F_GETFD) & FD_CLOEXEC);
  }
}

}  // namespace
