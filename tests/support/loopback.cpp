/*
 * Hands out per-process loopback addresses and wraps the plain UDP calls fake peers need: bind,
 * read the local port, and wait for one datagram.
 */
#include "support/loopback.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace testing_support {

uint32_t uniqueLoopback() {
  static uint32_t counter = 0;
  // 20 free bits below 127.16.0.0/12: 12 from the pid, 8 from the counter,
  // avoiding .0 and .255 in the last octet.
  const uint32_t pidBits = static_cast<uint32_t>(::getpid()) & 0xfff;
  // n runs 1 to 254, then repeats. Example: pid 0x1234 gives pidBits 0x234; with counter 0, host
  // is 127.18.52.1.
  const uint32_t n = (counter++ % 254) + 1;
  const uint32_t host = (127u << 24) | (1u << 20) | (pidBits << 8) | n;
  return htonl(host);
}

int boundUdpSocket(uint32_t address, uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  EXPECT_GE(fd, 0) << "socket: " << errno;
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = address;
  sa.sin_port = htons(port);
  EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0) << "bind: " << errno;
  return fd;
}

uint16_t localPort(int fd) {
  sockaddr_in sa{};
  socklen_t len = sizeof sa;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
  return ntohs(sa.sin_port);
}

bool receiveWithin(int fd, std::string& out, int timeoutMs) {
  pollfd p{fd, POLLIN, 0};
  // A return other than 1 covers both timeout (0) and poll failure.
  if (::poll(&p, 1, timeoutMs) != 1) return false;
  char buf[65536];
  const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
  if (n < 0) return false;
  // A datagram longer than the 64 KiB buffer comes back cut to the buffer's size.
  out.assign(buf, static_cast<size_t>(n));
  return true;
}

}  // namespace testing_support
