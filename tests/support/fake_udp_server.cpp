#include "support/fake_udp_server.hpp"

#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>

#include "support/loopback.hpp"

namespace testing_support {

FakeUdpServer::FakeUdpServer(Handler handler, size_t closeAfter)
    : handler_(std::move(handler)), closeAfter_(closeAfter) {
  address_ = uniqueLoopback();
  fd_ = boundUdpSocket(address_, 0);
  // Room for a burst from hundreds of probes at once (forced where allowed).
  int size = 8 << 20;
  if (::setsockopt(fd_, SOL_SOCKET, SO_RCVBUFFORCE, &size, sizeof size) != 0)
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
  port_ = localPort(fd_);
  stopFd_ = ::eventfd(0, EFD_CLOEXEC);
  thread_ = std::thread([this] { serve(); });
}

FakeUdpServer::~FakeUdpServer() {
  const uint64_t one = 1;
  (void)!::write(stopFd_, &one, sizeof one);
  thread_.join();
  if (fd_ >= 0) ::close(fd_);
  ::close(stopFd_);
}

void FakeUdpServer::serve() {
  static char buf[65536];
  size_t answered = 0;
  while (!closeAfter_ || answered < closeAfter_) {
    pollfd p[2] = {{fd_, POLLIN, 0}, {stopFd_, POLLIN, 0}};
    if (::poll(p, 2, -1) < 0 || (p[1].revents & POLLIN)) return;
    sockaddr_in from{};
    socklen_t len = sizeof from;
    const ssize_t n = ::recvfrom(fd_, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len);
    if (n < 0) continue;
    const std::string datagram(buf, static_cast<size_t>(n));
    {
      std::lock_guard<std::mutex> lock(mutex_);
      received_.push_back(datagram);
    }
    ++answered;
    if (!handler_) continue;
    const std::vector<std::string> answers = handler_(datagram);
    if (closeAfter_ && answered == closeAfter_) {
      // From the last answer on, the port takes nothing from the client: the
      // socket is connected elsewhere, so what the client sends next finds
      // no socket and bounces, even before the close below.
      sockaddr_in elsewhere{};
      elsewhere.sin_family = AF_INET;
      elsewhere.sin_addr.s_addr = address_;
      elsewhere.sin_port = htons(1);
      ::connect(fd_, reinterpret_cast<sockaddr*>(&elsewhere), sizeof elsewhere);
    }
    for (const std::string& answer : answers) {
      // A long flood is paced so the client's receive buffer does not drop
      // it, and ends when the client's port has gone (ICMP unreachable).
      if (::sendto(fd_, answer.data(), answer.size(), 0, reinterpret_cast<sockaddr*>(&from), len) <
              0 &&
          answers.size() > 16)
        break;
      if (answers.size() > 16) std::this_thread::sleep_for(std::chrono::microseconds(500));
    }
  }
  ::close(fd_);
  fd_ = -1;
}

std::vector<std::string> FakeUdpServer::received() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return received_;
}

bool FakeUdpServer::waitReceived(size_t n, int limitMs) const {
  for (int waited = 0;; waited += 5) {
    if (received().size() >= n) return true;
    if (waited >= limitMs) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

}  // namespace testing_support
