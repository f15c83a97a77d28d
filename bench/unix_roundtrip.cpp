// Round trip through the unix transport: the runtime's client (UnixClient on
// its own loop) keeps 256 requests in flight of a command the runtime
// answers at once (FLD_CMD 99, "unknown command"), against a floor measured
// in the same run: the same frames echoed by a bare epoll server over the
// same kind of socket. Each server runs in its own process; the client is
// the same code for both, so the ratio is what the service side costs the
// round trip.
//
// A second pair of figures drives both servers with a bare client that only
// splits frames: the service side's own capacity against the echo's.
//
// Usage: unix_roundtrip [--seconds S] [--rounds N] [--window W]
//                       [--against unix:PATH [--client bare|runtime]]
// With --against it only drives a service already running there (for
// profiling one under valgrind).
// Prints messages per second for both, and their ratio (target >= 0.6).
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "mbus/codec.hpp"
#include "mbus/reserved.hpp"
#include "mbus/thin_runner.hpp"
#include "service/probe_looper.hpp"
#include "testkit/process.hpp"
#include "testkit/temp_dir.hpp"
#include "testkit/wait.hpp"
#include "transport/client.hpp"
#include "transport/unix/frame.hpp"
#include "transport/unix/unix_transport.hpp"
#include "transport/url/bus_url.hpp"

namespace {

using Clock = std::chrono::steady_clock;

sockaddr_un addressOf(const std::string& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  memcpy(addr.sun_path, path.data(), std::min(path.size(), sizeof addr.sun_path - 1));
  return addr;
}

int connectTo(const std::string& path) {
  sockaddr_un addr = addressOf(path);
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd >= 0 && connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) return fd;
  if (fd >= 0) close(fd);
  return -1;
}

// The floor: reads whatever arrives and writes it back, nothing else.
[[noreturn]] void echoServer(const std::string& path) {
  int lfd = socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  sockaddr_un addr = addressOf(path);
  if (bind(lfd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) < 0 || listen(lfd, 16) < 0)
    _exit(3);
  int ep = epoll_create1(EPOLL_CLOEXEC);
  epoll_event ev{EPOLLIN, {.fd = lfd}};
  epoll_ctl(ep, EPOLL_CTL_ADD, lfd, &ev);
  struct Conn {
    std::string out;
  };
  std::vector<Conn> conns(1024);
  std::vector<char> buf(64 * 1024);
  epoll_event events[64];
  for (;;) {
    int n = epoll_wait(ep, events, 64, -1);
    for (int i = 0; i < n; ++i) {
      const int fd = events[i].data.fd;
      if (fd == lfd) {
        int c = accept4(lfd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (c >= 0 && c < 1024) {
          epoll_event ce{EPOLLIN, {.fd = c}};
          epoll_ctl(ep, EPOLL_CTL_ADD, c, &ce);
        }
        continue;
      }
      Conn& conn = conns[fd];
      if (events[i].events & EPOLLIN) {
        ssize_t got = recv(fd, buf.data(), buf.size(), 0);
        if (got <= 0) {
          epoll_ctl(ep, EPOLL_CTL_DEL, fd, nullptr);
          close(fd);
          conn.out.clear();
          continue;
        }
        conn.out.append(buf.data(), static_cast<size_t>(got));
      }
      if (!conn.out.empty()) {
        ssize_t put = send(fd, conn.out.data(), conn.out.size(), MSG_NOSIGNAL);
        if (put > 0) conn.out.erase(0, static_cast<size_t>(put));
        epoll_event ce{conn.out.empty() ? EPOLLIN : EPOLLIN | EPOLLOUT, {.fd = fd}};
        epoll_ctl(ep, EPOLL_CTL_MOD, fd, &ce);
      }
    }
  }
}

// The runtime: the service as sonded runs it, on its own socket.
[[noreturn]] void runtimeServer(const std::string& path) {
  ProbeLooper looper;
  prepareService(looper);
  std::string error;
  if (!transport::joinBus(looper, "unix:" + path, error)) _exit(3);
  looper.run();
  _exit(looper.exitStatus());
}

// A server in a child process; empty when it does not listen in time.
std::optional<testkit::Process> startServer(void (*body)(const std::string&),
                                            const std::string& path) {
  // Quiet: the service's diagnostic lines are not part of the figures.
  auto server = testkit::Process::fork(
      [&] {
        body(path);
        return 0;
      },
      testkit::Output::Quiet);
  if (testkit::waitForUnixSocket(path, std::chrono::seconds(5))) return server;
  fprintf(stderr, "unix_roundtrip: server at %s did not start\n", path.c_str());
  return std::nullopt;
}

// Keeps `window` requests in flight for `seconds`; returns replies per second.
double drive(const std::string& path, int window, double seconds, bool checkReply) {
  int fd = connectTo(path);
  if (fd < 0) {
    fprintf(stderr, "unix_roundtrip: cannot connect to %s\n", path.c_str());
    exit(1);
  }
  fcntl(fd, F_SETFL, O_NONBLOCK);
  // One request frame; FLD_SEQ always takes 4 bytes (seq >= 65536), so
  // every request is the template with its sequence bytes patched.
  mbus::message req;
  req.insert<mbus::u32_id>(mbus::FLD_CMD, 99);
  req.insert<mbus::u32_id>(mbus::FLD_SEQ, 0x10000);
  std::string frame;
  transport::appendFrame(req, frame);
  const size_t seqAt = frame.size() - 4;
  uint32_t seq = 0x10000;
  auto addRequest = [&](std::string& out) {
    ++seq;
    out += frame;
    char* p = out.data() + out.size() - frame.size() + seqAt;
    p[0] = static_cast<char>(seq >> 24);
    p[1] = static_cast<char>(seq >> 16);
    p[2] = static_cast<char>(seq >> 8);
    p[3] = static_cast<char>(seq);
  };
  std::string out, in;
  size_t outAt = 0;
  for (int i = 0; i < window; ++i) addRequest(out);
  std::vector<char> buf(256 * 1024);
  const auto start = Clock::now();
  const auto measureFrom = start + std::chrono::milliseconds(200);
  const auto end = measureFrom + std::chrono::duration<double>(seconds);
  uint64_t counted = 0;
  bool measuring = false;
  for (;;) {
    const auto now = Clock::now();
    if (now >= end) break;
    if (!measuring && now >= measureFrom) {
      measuring = true;
      counted = 0;
    }
    pollfd pfd{fd, static_cast<short>(POLLIN | (outAt < out.size() ? POLLOUT : 0)), 0};
    if (poll(&pfd, 1, 1000) <= 0) {
      fprintf(stderr, "unix_roundtrip: no progress\n");
      exit(1);
    }
    if (outAt < out.size() && (pfd.revents & POLLOUT)) {
      ssize_t put = send(fd, out.data() + outAt, out.size() - outAt, MSG_NOSIGNAL);
      if (put > 0) outAt += static_cast<size_t>(put);
      if (outAt == out.size()) {
        out.clear();
        outAt = 0;
      }
    }
    if (pfd.revents & (POLLIN | POLLHUP | POLLERR)) {
      ssize_t got = recv(fd, buf.data(), buf.size(), 0);
      if (got <= 0) {
        fprintf(stderr, "unix_roundtrip: connection lost\n");
        exit(1);
      }
      in.append(buf.data(), static_cast<size_t>(got));
      size_t at = 0;
      while (in.size() - at >= 4) {
        const auto* p = reinterpret_cast<const unsigned char*>(in.data() + at);
        const size_t n = size_t{p[0]} << 24 | size_t{p[1]} << 16 | size_t{p[2]} << 8 | p[3];
        if (in.size() - at - 4 < n) break;
        if (checkReply) {
          mbus::message reply;
          if (mbus::decodeMessage(p + 4, n, reply) ||
              reply.get<mbus::u32_id>(mbus::FLD_ERR_CODE) != mbus::ERR_UNKNOWN_COMMAND) {
            fprintf(stderr, "unix_roundtrip: unexpected reply\n");
            exit(1);
          }
          checkReply = false;
        }
        at += 4 + n;
        ++counted;
        addRequest(out);
      }
      in.erase(0, at);
    }
  }
  close(fd);
  return static_cast<double>(counted) / seconds;
}

// The same with the runtime's client: every reply is decoded and matched
// to its request by FLD_SEQ, and its callable sends the next request.
double driveClient(const std::string& path, int window, double seconds) {
  mbus::ThinRunner loop;
  std::string error;
  auto client = transport::UnixClient::connect(path, error);
  if (!client) {
    fprintf(stderr, "unix_roundtrip: %s\n", error.c_str());
    exit(1);
  }
  mbus::message req;
  req.insert<mbus::u32_id>(mbus::FLD_CMD, 99);
  uint64_t counted = 0;
  bool lost = false;
  std::function<void(mbus::message &&)> onReply = [&](mbus::message&& reply) {
    const uint32_t code = reply.get<mbus::u32_id>(mbus::FLD_ERR_CODE);
    // The echo sends the request back; the service answers "unknown command".
    if (code != mbus::ERR_UNKNOWN_COMMAND && reply.get<mbus::u32_id>(mbus::FLD_CMD) != 99) {
      lost = true;
      return;
    }
    ++counted;
    client->send(req, onReply);
  };
  for (int i = 0; i < window; ++i) client->send(req, onReply);
  const auto start = Clock::now();
  const auto measureFrom = start + std::chrono::milliseconds(200);
  const auto end = measureFrom + std::chrono::duration<double>(seconds);
  bool measuring = false;
  for (auto now = start; now < end && !lost; now = Clock::now()) {
    if (!measuring && now >= measureFrom) {
      measuring = true;
      counted = 0;
    }
    loop.runOnce(100);
  }
  if (lost) {
    fprintf(stderr, "unix_roundtrip: unexpected reply or connection lost\n");
    exit(1);
  }
  return static_cast<double>(counted) / seconds;
}

}  // namespace

int main(int argc, char** argv) {
  double seconds = 1.5;
  int rounds = 5, window = 256;
  std::string against, clientKind = "bare";
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string opt = argv[i];
    if (opt == "--seconds")
      seconds = atof(argv[i + 1]);
    else if (opt == "--rounds")
      rounds = atoi(argv[i + 1]);
    else if (opt == "--window")
      window = atoi(argv[i + 1]);
    else if (opt == "--against" && std::string(argv[i + 1]).rfind("unix:", 0) == 0)
      against = argv[i + 1] + 5;
    else if (opt == "--client" &&
             (std::string(argv[i + 1]) == "bare" || std::string(argv[i + 1]) == "runtime"))
      clientKind = argv[i + 1];
    else {
      fprintf(stderr,
              "usage: unix_roundtrip [--seconds S] [--rounds N] [--window W] [--against "
              "unix:PATH [--client bare|runtime]]\n");
      return 2;
    }
  }
  if (!against.empty()) {
    const double rate = clientKind == "runtime" ? driveClient(against, window, seconds)
                                                : drive(against, window, seconds, true);
    printf("%s: %.0f msg/s\n", against.c_str(), rate);
    return 0;
  }
  testkit::TempDir dir("sonde-bench");
  // [0]: runtime client, [1]: bare client; floor and service each.
  std::vector<double> floorRates[2], serviceRates[2];
  const std::string echoPath = dir.file("echo.sock"), busPath = dir.file("bus.sock");
  for (int r = 0; r < rounds; ++r) {
    auto echo = startServer(echoServer, echoPath);
    if (!echo) return 1;
    floorRates[0].push_back(driveClient(echoPath, window, seconds));
    floorRates[1].push_back(drive(echoPath, window, seconds, false));
    echo->stop(SIGTERM);
    unlink(echoPath.c_str());
    auto service = startServer(runtimeServer, busPath);
    if (!service) return 1;
    serviceRates[0].push_back(driveClient(busPath, window, seconds));
    serviceRates[1].push_back(drive(busPath, window, seconds, true));
    service->stop(SIGTERM);
    printf(
        "round %d: runtime client: floor %.0f msg/s, service %.0f msg/s, ratio %.2f;"
        " bare client: floor %.0f msg/s, service %.0f msg/s, ratio %.2f\n",
        r + 1, floorRates[0].back(), serviceRates[0].back(),
        serviceRates[0].back() / floorRates[0].back(), floorRates[1].back(), serviceRates[1].back(),
        serviceRates[1].back() / floorRates[1].back());
  }
  auto median = [](std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
  };
  const double f0 = median(floorRates[0]), s0 = median(serviceRates[0]);
  const double f1 = median(floorRates[1]), s1 = median(serviceRates[1]);
  printf("median of %d rounds, %d in flight, %.1f s each\n", rounds, window, seconds);
  printf(
      "service side's own capacity (bare client): floor %.0f msg/s, service %.0f msg/s, "
      "ratio %.2f\n",
      f1, s1, s1 / f1);
  printf(
      "round trip through the unix transport (runtime client): floor %.0f msg/s, service "
      "%.0f msg/s\n",
      f0, s0);
  // Floor and service of one round ran back to back under the same load
  // from the rest of the host: their ratio is the figure.
  std::vector<double> ratios;
  for (int r = 0; r < rounds; ++r) ratios.push_back(serviceRates[0][r] / floorRates[0][r]);
  printf("ratio service/floor, median of the rounds' ratios: %.2f (target >= 0.60)\n",
         median(ratios));
  return 0;
}
