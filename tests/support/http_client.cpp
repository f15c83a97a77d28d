/*
 * Implements a blocking one-shot HTTP exchange over TCP for tests: connectFrom opens the socket,
 * httpExchangeFrom sends the raw request and reads until close or deadline, then splits status,
 * headers and body. httpExchange, httpGet and httpPost only build requests and delegate with
 * source 0.
 */
#include "support/http_client.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>

namespace testing_support {

// Binding before connect fixes the source address; the local port stays 0, so the kernel still
// picks it.
int connectFrom(uint32_t source, uint32_t address, uint16_t port) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  if (source) {
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_addr.s_addr = source;
    if (bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
      close(fd);
      return -1;
    }
  }
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = address;
  sa.sin_port = htons(port);
  if (connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

HttpAnswer httpExchange(uint32_t address, uint16_t port, const std::string& raw, int limitMs) {
  return httpExchangeFrom(0, address, port, raw, limitMs);
}

HttpAnswer httpExchangeFrom(uint32_t source, uint32_t address, uint16_t port,
                            const std::string& raw, int limitMs) {
  HttpAnswer a;
  const int fd = connectFrom(source, address, port);
  if (fd < 0) return a;
  // The limit in milliseconds is split into seconds and microseconds, e.g. 2500 gives {2, 500000},
  // and bounds each blocking send.
  timeval tv{limitMs / 1000, (limitMs % 1000) * 1000};
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  size_t sent = 0;
  while (sent < raw.size()) {
    const ssize_t n = send(fd, raw.data() + sent, raw.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) break;
    sent += size_t(n);
  }
  std::string in;
  // One deadline covers the whole reading phase; the time left is recomputed before each poll.
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(limitMs);
  char buf[16384];
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                          end - std::chrono::steady_clock::now())
                          .count();
    if (left <= 0) break;
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, int(left)) <= 0) break;
    const ssize_t n = recv(fd, buf, sizeof buf, 0);
    // Reading ends when the server closes (recv gives 0), which the "Connection: close" requests
    // of httpGet and httpPost ask for.
    if (n <= 0) break;
    in.append(buf, size_t(n));
  }
  close(fd);
  const size_t split = in.find("\r\n\r\n");
  // Anything not starting with "HTTP/1." or lacking the blank line after the headers leaves status
  // 0.
  if (in.rfind("HTTP/1.", 0) != 0 || split == std::string::npos) return a;
  // Offset 9 skips "HTTP/1.1 ", so atoi reads the status digits, e.g. 200.
  a.status = atoi(in.c_str() + 9);
  // The headers keep the CRLF of their last line; the body starts after the four-byte blank line.
  a.headers = in.substr(0, split + 2);
  a.body = in.substr(split + 4);
  return a;
}

HttpAnswer httpGet(uint32_t address, uint16_t port, const std::string& target,
                   const std::string& headers, int limitMs) {
  return httpExchange(
      address, port,
      "GET " + target + " HTTP/1.1\r\nHost: sonde\r\nConnection: close\r\n" + headers + "\r\n",
      limitMs);
}

HttpAnswer httpPost(uint32_t address, uint16_t port, const std::string& target, int limitMs) {
  return httpExchange(
      address, port,
      "POST " + target +
          " HTTP/1.1\r\nHost: sonde\r\nConnection: close\r\nContent-Length: 0\r\n\r\n",
      limitMs);
}

}  // namespace testing_support
