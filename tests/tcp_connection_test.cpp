#include "net/tcp_connection.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "mbus/clock.hpp"
#include "mbus/thin_runner.hpp"
#include "support/counted.hpp"
#include "support/fake_tcp_server.hpp"
#include "support/harness.hpp"
#include "support/loop_check.hpp"
#include "support/loopback.hpp"

using support::Ref;
using testing_support::ClosedPort;
using testing_support::FakeTcpServer;
using testing_support::PeerConnection;
using testing_support::runUntil;
using namespace std::chrono_literals;

namespace {

// Owner side of one connection: records what the callbacks report, in order.
class ConnectionTest : public ::testing::Test {
 protected:
  void open(uint32_t address, uint16_t port) {
    conn = Ref<TcpConnection>(new TcpConnection(loop));
    conn->connect(address, port);
    bind();
  }
  void bind() {
    conn->onData = [this](const char* data, uint32_t n) {
      ASSERT_LE(n, kRecvBufferSize);
      if (data == nullptr) {
        ASSERT_EQ(n, 0u);
        events.push_back("connected");
      } else {
        ASSERT_GT(n, 0u);
        ASSERT_EQ(data, recvBuffer);
        largestChunk = std::max<size_t>(largestChunk, n);
        data_.append(data, n);
        events.push_back("data");
      }
      if (onDataHook) onDataHook();
    };
    conn->onClose = [this](std::string reason) {
      closeReasons.push_back(reason);
      events.push_back("close");
      if (onCloseHook) onCloseHook();
    };
  }
  bool runUntilClosed(std::chrono::milliseconds limit = 5s) {
    return runUntil(
        loop, [&] { return !closeReasons.empty(); }, limit);
  }
  bool connected() const { return !events.empty() && events.front() == "connected"; }
  // Puts a paused clock in the loop for the rest of the test. It starts at
  // the monotonic time, so the timers armed so far keep their places.
  mbus::ManualClock& pauseClock() {
    clock.emplace(mbus::ThinRunner::monotonicMs());
    loop.setClock(&*clock);
    return *clock;
  }

  std::optional<mbus::ManualClock> clock;  // outlives the loop
  mbus::ThinRunner loop;
  testing_support::LoopEndsEmpty ends{loop};
  Ref<TcpConnection> conn;
  std::vector<std::string> events;
  std::vector<std::string> closeReasons;
  std::string data_;
  size_t largestChunk = 0;
  std::function<void()> onDataHook;
  std::function<void()> onCloseHook;
};

using CountedConnection = testing_support::Counted<TcpConnection>;

TEST_F(ConnectionTest, RefusedConnectReportsConnectTextOnALaterPass) {
  ClosedPort closed;
  open(closed.address, closed.port);
  EXPECT_TRUE(events.empty());  // nothing inside connect
  ASSERT_TRUE(runUntilClosed());
  EXPECT_EQ(closeReasons, std::vector<std::string>{"connect: Connection refused"});
  EXPECT_EQ(events, std::vector<std::string>{"close"});  // onData never ran
  EXPECT_EQ(conn->fd(), -1);
  EXPECT_EQ(loop.registeredCount(), 0u);
}

TEST_F(ConnectionTest, EarlyWritesGoOutBeforeTheConnectReport) {
  FakeTcpServer server([](PeerConnection& c) {
    if (c.readUntil("early+connecting")) c.send("got it");
    c.drain();
  });
  conn = Ref<TcpConnection>(new TcpConnection(loop));
  conn->write("early", 5);  // before connect
  conn->connect(server.address(), server.port());
  conn->write("+connecting", 11);  // while connecting
  bind();
  EXPECT_TRUE(events.empty());
  ASSERT_TRUE(runUntil(loop, [&] { return data_ == "got it"; }));
  EXPECT_EQ(events, (std::vector<std::string>{"connected", "data"}));
  EXPECT_EQ(conn->pending(), 0u);
  conn = {};
  ASSERT_TRUE(server.waitSessions(1));
  EXPECT_EQ(server.received(), "early+connecting");
}

TEST_F(ConnectionTest, PeerThatSendsAndClosesGivesDataThenConnectionClosed) {
  FakeTcpServer server([](PeerConnection& c) { c.send("banner\r\n"); });
  open(server.address(), server.port());
  ASSERT_TRUE(runUntilClosed());
  EXPECT_EQ(events, (std::vector<std::string>{"connected", "data", "close"}));
  EXPECT_EQ(data_, "banner\r\n");
  EXPECT_EQ(closeReasons, std::vector<std::string>{"connection closed"});
  EXPECT_EQ(loop.registeredCount(), 0u);
}

TEST_F(ConnectionTest, PeerResetGivesRecvText) {
  FakeTcpServer server([](PeerConnection& c) {
    c.readUntil("x");
    c.reset();
  });
  open(server.address(), server.port());
  conn->write("x", 1);
  ASSERT_TRUE(runUntilClosed());
  EXPECT_EQ(closeReasons, std::vector<std::string>{"recv: Connection reset by peer"});
}

// A write into a connection the peer has closed and then reset (its reply
// to our first write) ends in the send text, never in SIGPIPE, which would
// end this test program.
TEST_F(ConnectionTest, WriteAfterPeerResetGivesSendTextWithoutSignal) {
  FakeTcpServer server(nullptr);  // accepts and closes at once
  open(server.address(), server.port());
  ASSERT_TRUE(runUntil(loop, [&] { return connected(); }));
  ASSERT_TRUE(server.waitSessions(1));
  std::this_thread::sleep_for(50ms);  // the peer's FIN arrives, unread
  conn->write("a", 1);                // taken; the closed peer answers with a reset
  std::this_thread::sleep_for(50ms);
  conn->write("b", 1);
  EXPECT_EQ(events, std::vector<std::string>{"connected"});  // not inside write
  ASSERT_TRUE(runUntilClosed());
  EXPECT_EQ(closeReasons, std::vector<std::string>{"send: Broken pipe"});
}

// Bytes left over by a partial send wait for the writable report; a reset
// then fails the send and the receive in the same report: one close, with
// the send text.
TEST_F(ConnectionTest, SendAndReceiveFailureInOneReportCloseOnceWithSendText) {
  FakeTcpServer server([](PeerConnection& c) {
    std::this_thread::sleep_for(300ms);
    c.reset();
  });
  open(server.address(), server.port());
  ASSERT_TRUE(runUntil(loop, [&] { return connected(); }));
  const std::string big(16 << 20, 'b');
  conn->write(big.data(), big.size());
  EXPECT_GT(conn->pending(), 0u);  // the kernel took only part of it
  ASSERT_TRUE(runUntilClosed());
  runUntil(
      loop, [] { return false; }, 100ms);
  EXPECT_EQ(closeReasons, std::vector<std::string>{"send: Connection reset by peer"});
}

// A listener the test accepts from itself, so that the peer's moves fall
// exactly between two loop passes.
struct ManualPeer {
  ManualPeer() {
    address = testing_support::uniqueLoopback();
    listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = address;
    EXPECT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
    EXPECT_EQ(::listen(listener, 4), 0);
    port = testing_support::localPort(listener);
  }
  ~ManualPeer() { ::close(listener); }
  // Accepts, sends bytes and resets (SO_LINGER 0).
  void acceptSendAndReset(const std::string& bytes) {
    const int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::send(fd, bytes.data(), bytes.size(), 0), static_cast<ssize_t>(bytes.size()));
    linger l{1, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
    ::close(fd);
  }
  uint32_t address;
  uint16_t port;
  int listener;
};

// The peer accepts, sends and resets before the loop reports the connect:
// the connection was up, so its bytes come first and the reset ends the
// receive side, not the connect.
TEST_F(ConnectionTest, BytesAndResetBeforeTheConnectReportAreReadFirst) {
  ManualPeer peer;
  open(peer.address, peer.port);
  peer.acceptSendAndReset("+PONG\r\n");
  std::this_thread::sleep_for(20ms);  // the reset lands before the first pass
  ASSERT_TRUE(runUntilClosed());
  EXPECT_EQ(events, (std::vector<std::string>{"connected", "data", "close"}));
  EXPECT_EQ(data_, "+PONG\r\n");
  EXPECT_EQ(closeReasons, std::vector<std::string>{"recv: Connection reset by peer"});
  EXPECT_EQ(loop.registeredCount(), 0u);
}

// A write the reset refuses does not throw away what the peer sent before
// it: those bytes are still handed on, then the send text closes.
TEST_F(ConnectionTest, RefusedWriteStillDeliversWhatArrivedBeforeTheReset) {
  ManualPeer peer;
  open(peer.address, peer.port);
  ASSERT_TRUE(runUntil(loop, [&] { return connected(); }));
  peer.acceptSendAndReset("+PONG\r\n");
  std::this_thread::sleep_for(20ms);
  conn->write("QUIT\r\n", 6);
  EXPECT_EQ(events, std::vector<std::string>{"connected"});  // nothing inside write
  ASSERT_TRUE(runUntilClosed());
  EXPECT_EQ(events, (std::vector<std::string>{"connected", "data", "close"}));
  EXPECT_EQ(data_, "+PONG\r\n");
  EXPECT_EQ(closeReasons, std::vector<std::string>{"send: Connection reset by peer"});
}

TEST_F(ConnectionTest, PartialSendDrainsInOrder) {
  std::string big(4 << 20, 0);
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 7 + i / 251);
  FakeTcpServer server([](PeerConnection& c) {
    std::this_thread::sleep_for(200ms);  // let the client's buffer back up first
    c.drain();
  });
  open(server.address(), server.port());
  ASSERT_TRUE(runUntil(loop, [&] { return connected(); }));
  conn->write(big.data(), big.size());
  EXPECT_GT(conn->pending(), 0u);
  conn->write("end", 3);  // appended behind the waiting bytes
  ASSERT_TRUE(runUntil(loop, [&] { return conn->pending() == 0; }));
  conn = {};
  ASSERT_TRUE(server.waitSessions(1));
  EXPECT_TRUE(server.received() == big + "end");
  EXPECT_TRUE(closeReasons.empty());
}

TEST_F(ConnectionTest, LargeInputArrivesInChunksOfAtMost8192Bytes) {
  const std::string payload(100000, 'z');
  FakeTcpServer server([&](PeerConnection& c) {
    c.send(payload);
    c.drain();
  });
  open(server.address(), server.port());
  ASSERT_TRUE(runUntil(loop, [&] { return data_.size() == payload.size(); }));
  EXPECT_EQ(data_, payload);
  EXPECT_EQ(largestChunk, kRecvBufferSize);
}

TEST_F(ConnectionTest, ReleaseInsideOnDataStopsEverything) {
  FakeTcpServer server([](PeerConnection& c) {
    c.send("one");
    std::this_thread::sleep_for(50ms);
    c.send("two");
  });
  open(server.address(), server.port());
  onDataHook = [&] {
    if (!data_.empty()) conn = {};
  };
  runUntil(
      loop, [] { return false; }, 300ms);
  EXPECT_EQ(events, (std::vector<std::string>{"connected", "data"}));
  EXPECT_EQ(loop.registeredCount(), 0u);
}

// Released inside each of its callbacks in turn: nothing more reaches the
// owner, an open descriptor closes there and then, and the connection is
// destroyed once the pass is over, not under the callable still running.
TEST_F(ConnectionTest, ReleaseInsideACallbackClosesAtOnceAndDestroysAfterThePass) {
  const std::vector<std::string> all = {"connected", "data", "close"};
  for (size_t at = 1; at <= all.size(); ++at) {
    SCOPED_TRACE(all[at - 1]);
    FakeTcpServer server([](PeerConnection& c) { c.send("one"); });  // then closes
    events.clear();
    int destroyed = 0;
    conn = Ref<TcpConnection>(new CountedConnection(destroyed, loop));
    conn->connect(server.address(), server.port());
    bind();
    const int fd = conn->fd();
    bool closedAtOnce = false;
    int destroyedInside = -1;
    onDataHook = onCloseHook = [&] {
      if (events.size() != at) return;
      // Not a check of the descriptor number itself: another thread (the
      // fake server accepting) may be handed the same number at once.
      TcpConnection* released = conn.get();
      conn = {};
      destroyedInside = destroyed;
      closedAtOnce = destroyedInside == 0 && released->fd() < 0 && !loop.isRegistered(fd);
    };
    ASSERT_TRUE(runUntil(loop, [&] { return destroyed == 1; }));
    runUntil(
        loop, [] { return false; }, 100ms);
    EXPECT_EQ(events, std::vector<std::string>(all.begin(), all.begin() + at));
    // At the close report the descriptor has long gone; its number may be
    // in use again.
    if (all[at - 1] != "close") {
      EXPECT_TRUE(closedAtOnce);
    }
    EXPECT_EQ(destroyedInside, 0);
    EXPECT_EQ(destroyed, 1);
    EXPECT_EQ(loop.registeredCount(), 0u);
  }
}

TEST_F(ConnectionTest, ReleaseAfterCloseBeforeNextPassSuppressesOnClose) {
  FakeTcpServer server([](PeerConnection& c) { c.drain(); });
  open(server.address(), server.port());
  ASSERT_TRUE(runUntil(loop, [&] { return connected(); }));
  conn->close("gone");
  conn = {};
  runUntil(
      loop, [] { return false; }, 100ms);
  EXPECT_TRUE(closeReasons.empty());
}

TEST_F(ConnectionTest, FirstReasonWinsAndWritesAfterCloseAreDropped) {
  FakeTcpServer server([](PeerConnection& c) { c.drain(); });
  open(server.address(), server.port());
  ASSERT_TRUE(runUntil(loop, [&] { return connected(); }));
  conn->close("first");
  conn->close("second");
  conn->write("dropped", 7);
  EXPECT_EQ(conn->pending(), 0u);
  EXPECT_TRUE(closeReasons.empty());  // never inside close
  ASSERT_TRUE(runUntilClosed());
  runUntil(
      loop, [] { return false; }, 100ms);
  EXPECT_EQ(closeReasons, std::vector<std::string>{"first"});
  ASSERT_TRUE(server.waitSessions(1));
  EXPECT_EQ(server.received(), "");
}

// The socket is closed without first being taken out of the epoll set,
// which is sound only while this process holds the sole reference: a
// program started meanwhile must not inherit it. And it is non-blocking
// before its connect: the loop must never wait in a connect or a receive.
TEST_F(ConnectionTest, SocketIsNonBlockingAndNotInheritedByProgramsStarted) {
  ClosedPort closed;
  open(closed.address, closed.port);
  ASSERT_GE(conn->fd(), 0);
  EXPECT_TRUE(::fcntl(conn->fd(), F_GETFD) & FD_CLOEXEC);
  EXPECT_TRUE(::fcntl(conn->fd(), F_GETFL) & O_NONBLOCK);
}

TEST_F(ConnectionTest, SocketFailureIsReportedOnALaterPass) {
  rlimit old{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &old), 0);
  const int lowestFree = dup(0);
  ASSERT_GE(lowestFree, 0);
  close(lowestFree);
  rlimit tight = old;
  tight.rlim_cur = static_cast<rlim_t>(lowestFree);  // no descriptor left
  conn = Ref<TcpConnection>(new TcpConnection(loop));
  // Touched once before the limit, so that the sanitizers' type checks,
  // which need descriptors of their own, have seen it already.
  EXPECT_EQ(conn->pending(), 0u);
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &tight), 0);
  conn->connect(htonl(0x7f000001), 1);
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &old), 0);
  bind();
  EXPECT_TRUE(events.empty());
  ASSERT_TRUE(runUntilClosed());
  EXPECT_EQ(closeReasons, std::vector<std::string>{"socket: Too many open files"});
}

// On a paused clock, which the loop moves on to the connect timer instead of
// sleeping: the full 10 s in no real time.
TEST_F(ConnectionTest, UnansweredConnectTimesOutAfterTheConnectTimer) {
  FakeTcpServer server(nullptr, /*accept=*/false);
  server.fillBacklog();
  mbus::ManualClock& clock = pauseClock();
  const uint64_t start = clock.nowMs();
  open(server.address(), server.port());
  ASSERT_TRUE(runUntilClosed(5s));
  const uint64_t took = clock.nowMs() - start;
  EXPECT_EQ(closeReasons, std::vector<std::string>{"connection timeout"});
  // Never early; at most one timer unit late.
  EXPECT_GE(took, 10000u);
  EXPECT_LT(took, 10010u);
  EXPECT_EQ(events, std::vector<std::string>{"close"});
  EXPECT_EQ(loop.registeredCount(), 0u);
}

}  // namespace
