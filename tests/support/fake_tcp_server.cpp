/*
 * Runs a fake TCP peer. The constructors bind a listener on a fresh IPv4 loopback address or on
 * [::1], and begin() listens. When accepting, begin() also starts a thread that serves one
 * connection at a time through the session function. Every PeerConnection read polls both the
 * connection and the server's eventfd, so stopping the server ends any blocking read. Each byte
 * read goes to the connection's own text and, under the mutex, to the server's record. The
 * destructor signals the eventfd before joining, and waitSessions is woken through the condition
 * variable as each session ends.
 */
#include "support/fake_tcp_server.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>

#include "support/loopback.hpp"
#include "testkit/net.hpp"

namespace testing_support {

namespace {

int64_t nowMs() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

}  // namespace

void PeerConnection::send(std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    // On an error the rest is dropped without a report; MSG_NOSIGNAL turns a send on a closed
    // connection into an error return instead of SIGPIPE.
    if (n <= 0) return;
    bytes.remove_prefix(static_cast<size_t>(n));
  }
}

void PeerConnection::sendInPieces(std::string_view bytes) {
  int one = 1;
  ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  for (char c : bytes) {
    send(std::string_view(&c, 1));
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

bool PeerConnection::readSome(int limitMs) {
  pollfd p[2] = {{fd_, POLLIN, 0}, {server_.stopFd_, POLLIN, 0}};
  // Gives up on timeout, poll error or a stop signal; the stop check wins even when data is also
  // waiting.
  if (::poll(p, 2, limitMs) <= 0 || (p[1].revents & POLLIN)) return false;
  char buf[65536];
  const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
  if (n <= 0) return false;
  seen_.append(buf, static_cast<size_t>(n));
  server_.record(std::string_view(buf, static_cast<size_t>(n)));
  return true;
}

// needle is searched in everything read so far, so it may span reads or already be present. The
// time left is recomputed each pass: with limitMs 5000 and a read after 1200 ms, the next poll
// waits at most 3800 ms.
bool PeerConnection::readUntil(std::string_view needle, int limitMs) {
  const int64_t end = nowMs() + limitMs;
  while (seen_.find(needle) == std::string::npos) {
    const int64_t left = end - nowMs();
    if (left <= 0 || !readSome(static_cast<int>(left))) return false;
  }
  return true;
}

void PeerConnection::drain(int limitMs) {
  const int64_t end = nowMs() + limitMs;
  // Ends at the first read that gets nothing: end of stream, stop, or the time left running out.
  for (int64_t left; (left = end - nowMs()) > 0;)
    if (!readSome(static_cast<int>(left))) return;
}

void PeerConnection::reset() {
  // Lingering with a zero timeout makes close send a reset and drop unsent data. fd_ then becomes
  // -1, so serve() does not close the descriptor again.
  linger l{1, 0};
  ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &l, sizeof l);
  ::close(fd_);
  fd_ = -1;
}

FakeTcpServer::FakeTcpServer(Session session, bool accept) : session_(std::move(session)) {
  // Each server has an address of its own, so binding port 0 lets the system pick any free port
  // there.
  address_ = uniqueLoopback();
  listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  EXPECT_GE(listener_, 0);
  int one = 1;
  ::setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in sa = testkit::inetAddress(address_, 0);
  EXPECT_EQ(::bind(listener_, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0) << errno;
  begin(accept);
}

FakeTcpServer::FakeTcpServer(OnIpv6Loopback, Session session) : session_(std::move(session)) {
  listener_ = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
  EXPECT_GE(listener_, 0);
  sockaddr_in6 sa{};
  sa.sin6_family = AF_INET6;
  sa.sin6_addr = in6addr_loopback;
  EXPECT_EQ(::bind(listener_, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0) << errno;
  begin(true);
}

void FakeTcpServer::begin(bool accept) {
  // A non-accepting server gets backlog 0, so its queue fills after one connection (see
  // fillBacklog); an accepting one gets 64.
  EXPECT_EQ(::listen(listener_, accept ? 64 : 0), 0);
  sockaddr_storage sa{};
  socklen_t len = sizeof sa;
  ::getsockname(listener_, reinterpret_cast<sockaddr*>(&sa), &len);
  // The port sits at the same place in both families' addresses.
  port_ = ntohs(reinterpret_cast<sockaddr_in*>(&sa)->sin_port);
  stopFd_ = ::eventfd(0, EFD_CLOEXEC);
  // Without accept, no thread runs: connections stay queued and the destructor skips the join.
  if (accept) thread_ = std::thread([this] { serve(); });
}

std::string FakeTcpServer::target() const {
  // address_ stays 0 only in the IPv6 constructor, which is how the [::1] form is chosen.
  if (address_ == 0) return "[::1]:" + std::to_string(port_);
  char text[INET_ADDRSTRLEN];
  in_addr a{address_};
  inet_ntop(AF_INET, &a, text, sizeof text);
  return std::string(text) + ":" + std::to_string(port_);
}

FakeTcpServer::~FakeTcpServer() {
  const uint64_t one = 1;
  (void)!::write(stopFd_, &one, sizeof one);
  if (thread_.joinable()) thread_.join();
  for (int fd : fillers_)
    if (fd >= 0) ::close(fd);
  ::close(listener_);
  ::close(stopFd_);
}

void FakeTcpServer::serve() {
  for (;;) {
    pollfd p[2] = {{listener_, POLLIN, 0}, {stopFd_, POLLIN, 0}};
    // Waits with no timeout, so only the eventfd or a poll error ends the loop. Sessions run one
    // after another on this thread, so a second connection waits until the first session returns.
    if (::poll(p, 2, -1) < 0 || (p[1].revents & POLLIN)) return;
    const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    PeerConnection conn(*this, fd);
    if (session_) session_(conn);
    // A session that called reset() leaves fd -1; otherwise the server closes the connection here,
    // before counting the session as ended.
    if (conn.fd() >= 0) ::close(conn.fd());
    {
      std::lock_guard<std::mutex> lock(mutex_);
      ++sessionsEnded_;
    }
    ended_.notify_all();
  }
}

void FakeTcpServer::record(std::string_view bytes) {
  std::lock_guard<std::mutex> lock(mutex_);
  received_.append(bytes);
}

std::string FakeTcpServer::received() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return received_;
}

bool FakeTcpServer::waitSessions(int n, int limitMs) {
  std::unique_lock<std::mutex> lock(mutex_);
  // The predicate is checked before waiting and after each wake, so sessions that ended before the
  // call count too; the result is false if fewer than n have ended after limitMs.
  return ended_.wait_for(lock, std::chrono::milliseconds(limitMs),
                         [&] { return sessionsEnded_ >= n; });
}

void FakeTcpServer::fillBacklog() {
  // Backlog 0 holds one finished handshake; once it is taken, SYNs are
  // dropped and every further connect waits in SYN_SENT.
  const sockaddr_in sa = testkit::inetAddress(address_, port_);
  // Both connects are non-blocking, so this call cannot hang. The poll waits up to 2 s for the
  // first connect to finish its handshake, so the slot is taken before the test connects.
  for (int& fd : fillers_) {
    fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    ::connect(fd, reinterpret_cast<const sockaddr*>(&sa), sizeof sa);
  }
  pollfd p{fillers_[0], POLLOUT, 0};
  ::poll(&p, 1, 2000);
}

ClosedPort::ClosedPort() : address(uniqueLoopback()), port(0) {
  // A port the system just handed out on an address of our own, with no
  // listener: nothing else can be there.
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in sa = testkit::inetAddress(address, 0);
  EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0) << errno;
  socklen_t len = sizeof sa;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
  // The port comes from getsockname after binding port 0; closing without listen leaves nothing
  // bound there.
  port = ntohs(sa.sin_port);
  ::close(fd);
}

}  // namespace testing_support
