// The floor for the probe benchmark: a bare epoll client doing the same
// exchange as `sonde tcp` / `sonde udp` in the benchmark, with the same bound
// on probes in flight, and nothing else (no bus, no messages, no patterns).
//   tcp: connect, wait for the banner "220", send "PING\r\n", wait for "+PONG", close.
//   udp: connected socket, send "PING", wait for the echo, close.
// Targets go round-robin over COUNT addresses from FIRST_ADDRESS, all on PORT.
//
// A probe that gets no answer within TIMEOUT_MS fails, as sonde's does (a UDP
// datagram can be lost on a loaded host).
//
// Usage: probe_floor tcp|udp FIRST_ADDRESS COUNT PORT PROBES IN_FLIGHT TIMEOUT_MS
// Prints one line: "floor MODE probes N ok N seconds S probes_per_s R p50_ms A p99_ms B".
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

namespace {

uint64_t nowUs() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return uint64_t(ts.tv_sec) * 1000000 + uint64_t(ts.tv_nsec) / 1000;
}

enum class Phase { Connecting, Banner, Answer };

struct Probe {
  bool active = false;
  Phase phase = Phase::Connecting;
  uint64_t startUs = 0;
  std::string got;
};

}  // namespace

int main(int argc, char** argv) {
  if (argc != 8) {
    fprintf(stderr,
            "usage: probe_floor tcp|udp FIRST_ADDRESS COUNT PORT PROBES IN_FLIGHT TIMEOUT_MS\n");
    return 2;
  }
  const bool tcp = std::string_view(argv[1]) == "tcp";
  in_addr first{};
  inet_pton(AF_INET, argv[2], &first);
  const uint32_t firstHost = ntohl(first.s_addr);
  const int count = atoi(argv[3]);
  const uint16_t port = static_cast<uint16_t>(atoi(argv[4]));
  const int total = atoi(argv[5]);
  const int inFlightMax = atoi(argv[6]);
  const uint64_t timeoutUs = uint64_t(atoi(argv[7])) * 1000;

  const int epfd = epoll_create1(EPOLL_CLOEXEC);
  std::vector<Probe> probes;  // by descriptor
  std::vector<uint32_t> latenciesUs;
  int started = 0, finished = 0, ok = 0, inFlight = 0;

  auto end = [&](int fd, bool success) {
    if (success) {
      ++ok;
      latenciesUs.push_back(static_cast<uint32_t>(nowUs() - probes[fd].startUs));
    }
    close(fd);  // also leaves the epoll set
    probes[fd].active = false;
    ++finished;
    --inFlight;
  };
  auto launch = [&] {
    const int i = started++;
    ++inFlight;
    const int fd = socket(AF_INET, (tcp ? SOCK_STREAM : SOCK_DGRAM) | SOCK_NONBLOCK, 0);
    if (fd < 0) {
      perror("probe_floor: socket");
      exit(1);
    }
    if (static_cast<size_t>(fd) >= probes.size()) probes.resize(fd + 1);
    Probe& p = probes[fd];
    p = Probe{};
    p.active = true;
    p.startUs = nowUs();
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(firstHost + i % count);
    sa.sin_port = htons(port);
    const int rc = connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
    epoll_event ev{};
    ev.data.fd = fd;
    if (tcp) {
      if (rc < 0 && errno != EINPROGRESS) return end(fd, false);
      ev.events = EPOLLOUT;
    } else {
      if (rc < 0 || send(fd, "PING", 4, 0) != 4) return end(fd, false);
      p.phase = Phase::Answer;
      ev.events = EPOLLIN;
    }
    epoll_ctl(epfd, EPOLL_CTL_ADD, fd, &ev);
  };

  const uint64_t t0 = nowUs();
  while (started < total && inFlight < inFlightMax) launch();
  epoll_event events[1024];
  char buf[8192];
  uint64_t nextSweepUs = t0 + 100000;
  while (finished < total) {
    const int n = epoll_wait(epfd, events, 1024, 100);
    if (const uint64_t now = nowUs(); now >= nextSweepUs) {
      nextSweepUs = now + 100000;
      for (size_t fd = 0; fd < probes.size(); ++fd)
        if (probes[fd].active && now - probes[fd].startUs > timeoutUs) end(int(fd), false);
    }
    for (int k = 0; k < n; ++k) {
      const int fd = events[k].data.fd;
      Probe& p = probes[fd];
      if (!p.active) continue;  // timed out by the sweep above
      if (p.phase == Phase::Connecting) {
        int err = 0;
        socklen_t len = sizeof err;
        getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len);
        if (err) {
          end(fd, false);
          continue;
        }
        p.phase = Phase::Banner;
        epoll_event ev{};
        ev.events = EPOLLIN;
        ev.data.fd = fd;
        epoll_ctl(epfd, EPOLL_CTL_MOD, fd, &ev);
        continue;
      }
      const ssize_t r = recv(fd, buf, sizeof buf, 0);
      if (r < 0 && errno == EAGAIN) continue;
      if (r <= 0) {
        end(fd, false);
        continue;
      }
      if (!tcp) {
        end(fd, std::string_view(buf, r) == "PING");
        continue;
      }
      p.got.append(buf, static_cast<size_t>(r));
      if (p.phase == Phase::Banner && p.got.find("220") != std::string::npos) {
        p.got.clear();
        p.phase = Phase::Answer;
        send(fd, "PING\r\n", 6, MSG_NOSIGNAL);
      } else if (p.phase == Phase::Answer && p.got.find("+PONG") != std::string::npos) {
        end(fd, true);
      }
    }
    while (started < total && inFlight < inFlightMax) launch();
  }
  const double seconds = (nowUs() - t0) / 1e6;
  std::sort(latenciesUs.begin(), latenciesUs.end());
  auto pct = [&](double q) {
    if (latenciesUs.empty()) return 0.0;
    return latenciesUs[std::min(latenciesUs.size() - 1, size_t(q * latenciesUs.size()))] / 1000.0;
  };
  printf("floor %s probes %d ok %d seconds %.3f probes_per_s %.0f p50_ms %.2f p99_ms %.2f\n",
         tcp ? "tcp" : "udp", total, ok, seconds, total / seconds, pct(0.50), pct(0.99));
  return ok == total ? 0 : 1;
}
