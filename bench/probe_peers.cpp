// Loopback peers for the probe benchmark, on one epoll thread:
//  - a TCP server that sends a banner on accept ("220 bench ready\r\n") and
//    answers every line with "+PONG\r\n";
//  - a silent TCP server that accepts and never says anything (for
//    measuring probes held in flight);
//  - a UDP echo server.
// Each listens on every address of a range (127.A.B.C1-C2), so that clients
// spread their connections over many 4-tuples instead of running out of
// ephemeral ports towards one address. All three share one port number,
// chosen by the system, printed on standard output as "port N".
//
// Usage: probe_peers FIRST_ADDRESS COUNT   (runs until killed)
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <vector>

namespace {

enum Kind : uint32_t { kTcpListener, kSilentListener, kUdp, kTcpConn, kSilentConn };

int epfd;

void watch(int fd, Kind kind) {
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.u64 = uint64_t{kind} << 32 | static_cast<uint32_t>(fd);
  epoll_ctl(epfd, EPOLL_CTL_ADD, fd, &ev);
}

int bound(int type, uint32_t address, uint16_t port) {
  const int fd = socket(AF_INET, type | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  int one = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = address;
  sa.sin_port = htons(port);
  if (bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) < 0) {
    close(fd);
    return -1;
  }
  return fd;
}

uint16_t localPort(int fd) {
  sockaddr_in sa{};
  socklen_t len = sizeof sa;
  getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
  return ntohs(sa.sin_port);
}

// Binds every kind of socket on every address with one port; false when the
// port is taken somewhere, so the caller tries another.
bool bindAll(uint32_t firstHost, int count, uint16_t& port, std::vector<int>& fds) {
  for (int i = 0; i < count; ++i) {
    const uint32_t a = htonl(firstHost + i);
    // Silent listeners use the port above the banner port.
    const int t = bound(SOCK_STREAM, a, port);
    if (t < 0) return false;
    if (port == 0) port = localPort(t);
    const int s = bound(SOCK_STREAM, a, static_cast<uint16_t>(port + 1));
    const int u = bound(SOCK_DGRAM, a, port);
    fds.insert(fds.end(), {t, s, u});
    if (s < 0 || u < 0) return false;
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    fprintf(stderr, "usage: probe_peers FIRST_ADDRESS COUNT\n");
    return 2;
  }
  in_addr first{};
  const int count = atoi(argv[2]);
  if (inet_pton(AF_INET, argv[1], &first) != 1 || count < 1 || count > 250) {
    fprintf(stderr, "probe_peers: bad address or count\n");
    return 2;
  }
  epfd = epoll_create1(EPOLL_CLOEXEC);
  uint16_t port = 0;
  std::vector<int> fds;
  for (int attempt = 0;; ++attempt) {
    if (bindAll(ntohl(first.s_addr), count, port, fds)) break;
    for (int fd : fds)
      if (fd >= 0) close(fd);
    fds.clear();
    port = 0;
    if (attempt == 20) {
      fprintf(stderr, "probe_peers: no free port pair\n");
      return 2;
    }
  }
  for (size_t i = 0; i < fds.size(); i += 3) {
    listen(fds[i], 4096);
    listen(fds[i + 1], 65535);
    watch(fds[i], kTcpListener);
    watch(fds[i + 1], kSilentListener);
    watch(fds[i + 2], kUdp);
  }
  printf("port %u\n", port);
  fflush(stdout);

  static const std::string_view banner = "220 bench ready\r\n", pong = "+PONG\r\n";
  epoll_event events[512];
  char buf[4096];
  for (;;) {
    const int n = epoll_wait(epfd, events, 512, -1);
    if (n < 0 && errno != EINTR) return 1;
    for (int i = 0; i < n; ++i) {
      const int fd = static_cast<int>(events[i].data.u64 & 0xffffffff);
      switch (static_cast<Kind>(events[i].data.u64 >> 32)) {
        case kTcpListener:
        case kSilentListener: {
          const bool silent = (events[i].data.u64 >> 32) == kSilentListener;
          for (int c; (c = accept4(fd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC)) >= 0;) {
            if (!silent) send(c, banner.data(), banner.size(), MSG_NOSIGNAL);
            watch(c, silent ? kSilentConn : kTcpConn);
          }
          break;
        }
        case kUdp:
          for (;;) {
            sockaddr_in from{};
            socklen_t len = sizeof from;
            const ssize_t r =
                recvfrom(fd, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len);
            if (r < 0) break;
            sendto(fd, buf, static_cast<size_t>(r), 0, reinterpret_cast<sockaddr*>(&from), len);
          }
          break;
        case kTcpConn:
        case kSilentConn: {
          const ssize_t r = recv(fd, buf, sizeof buf, 0);
          if (r <= 0) {
            if (r < 0 && errno == EAGAIN) break;
            close(fd);  // also drops it from the epoll set
            break;
          }
          if ((events[i].data.u64 >> 32) == kTcpConn && memchr(buf, '\n', r))
            send(fd, pong.data(), pong.size(), MSG_NOSIGNAL);
          break;
        }
      }
    }
  }
}
