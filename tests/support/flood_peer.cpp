/*
 * Accepts connections on its own loopback address, one at a time on a thread, sends each the fixed
 * flood, then keeps its descriptor open in held_. The stop eventfd ends the accept loop. The
 * destructor joins the thread before closing the held descriptors, so no close races the push in
 * serve().
 */
#include "support/flood_peer.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

#include "support/loopback.hpp"

namespace testing_support {

FloodPeer::FloodPeer(size_t bytesPerConnection) : bytes_(bytesPerConnection) {
  address_ = uniqueLoopback();
  listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = address_;
  EXPECT_EQ(::bind(listener_, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0) << errno;
  EXPECT_EQ(::listen(listener_, 1024), 0) << errno;
  port_ = localPort(listener_);
  stopFd_ = ::eventfd(0, EFD_CLOEXEC);
  thread_ = std::thread([this] { serve(); });
}

FloodPeer::~FloodPeer() {
  const uint64_t one = 1;
  EXPECT_EQ(::write(stopFd_, &one, sizeof one), 8);
  thread_.join();
  for (int fd : held_) ::close(fd);
  ::close(listener_);
  ::close(stopFd_);
}

size_t FloodPeer::accepted() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return held_.size();
}

void FloodPeer::serve() {
  const std::string flood(bytes_, 'x');
  for (;;) {
    pollfd p[2] = {{listener_, POLLIN, 0}, {stopFd_, POLLIN, 0}};
    if (::poll(p, 2, -1) < 0 || (p[1].revents & POLLIN)) return;
    const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    // A 5 s send timeout bounds how long a client that stops reading can hold up the accept loop.
    const timeval limit{5, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
    // Blocking: the client reads all of it, or gives up and closes, which
    // ends the send with an error.
    for (size_t sent = 0; sent < flood.size();) {
      const ssize_t n = ::send(fd, flood.data() + sent, flood.size() - sent, MSG_NOSIGNAL);
      // An error, a timeout or the client closing ends the flood early; the connection is still
      // held and counted.
      if (n <= 0) break;
      sent += static_cast<size_t>(n);
    }
    // accepted() counts a connection only once its flood has finished or stopped.
    std::lock_guard<std::mutex> lock(mutex_);
    held_.push_back(fd);
  }
}

}  // namespace testing_support
