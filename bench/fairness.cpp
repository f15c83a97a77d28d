// How long one costly message holds up another client. First the decoder
// alone: the time to decode each hostile 1 MiB shape (testkit/
// hostile_frames.hpp), against a floor, a 1 MiB message of one string field,
// in the same run. Then through a real sonded on the unix bus: the round
// trips of one client asking an unknown command back to back, while another
// client sends the slowest shape again and again, against the same round
// trips with nobody else sending.
//
// Usage: fairness --sonded PATH [--frames N] [--quiet-trips N]
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "mbus/codec.hpp"
#include "mbus/reserved.hpp"
#include "mbus/thin_runner.hpp"
#include "testkit/hostile_frames.hpp"
#include "testkit/process.hpp"
#include "testkit/temp_dir.hpp"
#include "testkit/wait.hpp"
#include "transport/client.hpp"
#include "transport/unix/frame.hpp"
#include "transport/url/bus_url.hpp"

namespace {

using Clock = std::chrono::steady_clock;

double msSince(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// Best of a few decodes, in ms.
double decodeMs(const std::string& body) {
  double best = 1e9;
  for (int i = 0; i < 5; ++i) {
    mbus::message m;
    const auto start = Clock::now();
    (void)mbus::decodeMessage(reinterpret_cast<const uint8_t*>(body.data()), body.size(), m);
    best = std::min(best, msSince(start));
  }
  return best;
}

std::string oneStringBody() {
  mbus::message m;
  m.insert<mbus::u32_id>(mbus::FLD_CMD, 99);
  m.insert<mbus::string_id>(256, std::string(mbus::kMaxMessage - 16, 'x'));
  std::string out;
  mbus::encodeMessage(m, out);
  return out;
}

int connectUnix(const std::string& path) {
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  strncpy(a.sun_path, path.c_str(), sizeof a.sun_path - 1);
  if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) < 0) {
    close(fd);
    return -1;
  }
  return fd;
}

bool writeAll(int fd, const std::string& bytes) {
  size_t at = 0;
  while (at < bytes.size()) {
    const ssize_t n = send(fd, bytes.data() + at, bytes.size() - at, MSG_NOSIGNAL);
    if (n <= 0) return false;
    at += static_cast<size_t>(n);
  }
  return true;
}

// Reads one whole frame (the reply) and drops it.
bool readFrame(int fd) {
  unsigned char len[4];
  size_t got = 0;
  while (got < 4) {
    const ssize_t n = recv(fd, len + got, 4 - got, 0);
    if (n <= 0) return false;
    got += static_cast<size_t>(n);
  }
  size_t left = size_t{len[0]} << 24 | size_t{len[1]} << 16 | size_t{len[2]} << 8 | len[3];
  char buf[4096];
  while (left > 0) {
    const ssize_t n = recv(fd, buf, std::min(left, sizeof buf), 0);
    if (n <= 0) return false;
    left -= static_cast<size_t>(n);
  }
  return true;
}

// Time process pid has spent on a CPU, in ms (/proc/PID/schedstat, ns):
// what the frames cost the service whatever else the host runs.
double cpuMs(pid_t pid) {
  FILE* f = fopen(("/proc/" + std::to_string(pid) + "/schedstat").c_str(), "r");
  unsigned long long ns = 0;
  if (f) {
    if (fscanf(f, "%llu", &ns) != 1) ns = 0;
    fclose(f);
  }
  return static_cast<double>(ns) / 1e6;
}

struct Trips {
  std::vector<double> ms;
  double max() const { return ms.empty() ? 0 : *std::max_element(ms.begin(), ms.end()); }
  double median() {
    if (ms.empty()) return 0;
    std::nth_element(ms.begin(), ms.begin() + ms.size() / 2, ms.end());
    return ms[ms.size() / 2];
  }
};

// Round trips of an unknown command until stop() holds (after at least one).
Trips roundTrips(transport::Client& client, mbus::ThinRunner& loop,
                 const std::function<bool()>& stop) {
  Trips t;
  do {
    mbus::message m;
    m.insert<mbus::u32_id>(mbus::FLD_CMD, 99);
    bool answered = false;
    const auto start = Clock::now();
    client.send(std::move(m), [&](mbus::message&&) { answered = true; });
    while (!answered && msSince(start) < 60000) loop.runOnce(10);
    t.ms.push_back(msSince(start));
  } while (!stop());
  return t;
}

}  // namespace

int main(int argc, char** argv) {
  std::string sonded;
  int frames = 20, quietTrips = 2000;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string k = argv[i];
    if (k == "--sonded")
      sonded = argv[i + 1];
    else if (k == "--frames")
      frames = atoi(argv[i + 1]);
    else if (k == "--quiet-trips")
      quietTrips = atoi(argv[i + 1]);
  }
  if (sonded.empty() || frames <= 0 || quietTrips <= 0) {
    fprintf(stderr, "usage: fairness --sonded PATH [--frames N] [--quiet-trips N]\n");
    return 2;
  }

  const double floor = decodeMs(oneStringBody());
  printf(
      "decode of a 1 MiB message here (glibc heap defaults, best of 5):\n  %-36s %8.2f ms  "
      "(floor)\n",
      "one string", floor);
  testkit::HostileShape slowest = testkit::HostileShape::ManyFields;
  double slowestMs = 0;
  for (auto shape : testkit::allHostileShapes()) {
    const double ms = decodeMs(testkit::hostileBody(shape, mbus::kMaxMessage, 99, 1));
    printf("  %-36s %8.2f ms  %6.1fx the floor\n", testkit::hostileShapeName(shape), ms,
           ms / floor);
    if (ms > slowestMs) slowest = shape, slowestMs = ms;
  }

  testkit::TempDir dir("sonde-fair");
  const std::string sock = dir.file("sonde.sock");
  auto service =
      testkit::Process::spawn({sonded}, {{"SONDE_BUS", "unix:" + sock}}, testkit::Output::Quiet);
  if (!testkit::waitForUnixSocket(sock)) {
    fprintf(stderr, "fairness: sonded did not start serving on %s\n", sock.c_str());
    return 2;
  }
  mbus::ThinRunner loop;
  std::string error;
  auto client = transport::connectClient("unix:" + sock, error);
  if (!client) {
    fprintf(stderr, "fairness: %s\n", error.c_str());
    return 2;
  }
  int n = 0;
  Trips quiet = roundTrips(*client, loop, [&] { return ++n >= quietTrips; });

  const std::string frame =
      testkit::withLengthPrefix(testkit::hostileBody(slowest, mbus::kMaxMessage, 99, 1));
  std::atomic<bool> done{false};
  std::atomic<int> answered{0};
  const double cpuBefore = cpuMs(service.pid());
  std::thread attacker([&] {
    const int fd = connectUnix(sock);
    for (int i = 0; fd >= 0 && i < frames; ++i)
      if (writeAll(fd, frame) && readFrame(fd)) ++answered;
    if (fd >= 0) close(fd);
    done = true;
  });
  Trips busy = roundTrips(*client, loop, [&] { return done.load(); });
  attacker.join();
  // The other client's round trips cost next to nothing beside the frames.
  const double cpuPerFrame = (cpuMs(service.pid()) - cpuBefore) / frames;
  service.stop(SIGTERM);

  printf(
      "sonded, round trips of another client (%zu quiet, %zu during %d frames of %s, %d "
      "answered):\n",
      quiet.ms.size(), busy.ms.size(), frames, testkit::hostileShapeName(slowest), answered.load());
  printf("  without the 1 MiB frames: max %7.2f ms, median %6.3f ms\n", quiet.max(),
         quiet.median());
  printf("  with the 1 MiB frames:    max %7.2f ms, median %6.3f ms\n", busy.max(), busy.median());
  printf("  longest delay with / without: %.1fx\n", busy.max() / std::max(quiet.max(), 0.001));
  printf("  sonded CPU time per 1 MiB frame: %.2f ms\n", cpuPerFrame);
  return answered == frames ? 0 : 1;
}
