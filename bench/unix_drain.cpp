// What a sonded on the unix bus hands back when SIGTERM comes with work in
// hand, in two runs against the program given:
//   queued     a client pipelines N commands the runtime answers at once and
//              reads nothing until the signal: replies received / N;
//   in flight  M requests to peers that never answer (TCP probes to a
//              listener that takes connections and stays silent, NetBIOS
//              lookups to an address where nothing serves them), all in
//              flight at the signal: replies received / M.
// Each run also prints the seconds from the signal to the exit and the exit
// status. The drain's floor is the whole of what is expected: ratio 1.0.
//
// Usage: unix_drain [--sonded PATH] [--queued N] [--in-flight M]
//   default PATH: the sonded beside this program's directory (../sonded).
#include <arpa/inet.h>
#include <linux/sockios.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unordered_set>

#include "mbus/codec.hpp"
#include "mbus/reserved.hpp"
#include "protocol/fields.hpp"
#include "testkit/process.hpp"
#include "testkit/temp_dir.hpp"
#include "testkit/wait.hpp"
#include "transport/unix/frame.hpp"

namespace {

using Clock = std::chrono::steady_clock;
using mbus::message;
using mbus::u32_id;

// Addresses of the silent peers, apart from those the tests use.
constexpr uint32_t kTcpPeer = (127u << 24) | (213u << 16) | (7u << 8) | 1;
constexpr uint32_t kNetbiosPeer = (127u << 24) | (213u << 16) | (7u << 8) | 2;

int connectUnix(const std::string& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  memcpy(addr.sun_path, path.data(), std::min(path.size(), sizeof addr.sun_path - 1));
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd >= 0 && connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) return fd;
  if (fd >= 0) close(fd);
  return -1;
}

bool writeAll(int fd, const std::string& bytes) {
  size_t at = 0;
  while (at < bytes.size()) {
    const ssize_t n = send(fd, bytes.data() + at, bytes.size() - at, MSG_NOSIGNAL);
    if (n <= 0) return false;
    at += size_t(n);
  }
  return true;
}

// Reads frames until the end of the stream (or limit); counts the replies
// whose FLD_SEQ is in wanted, each once, and stops early at stopSeq.
struct Reader {
  int fd;
  std::string in;
  bool ended = false;

  // One reply, or nothing at the end or after limitMs without data.
  bool next(message& out, int limitMs) {
    for (;;) {
      if (in.size() >= 4) {
        const auto* p = reinterpret_cast<const unsigned char*>(in.data());
        const size_t n = size_t{p[0]} << 24 | size_t{p[1]} << 16 | size_t{p[2]} << 8 | p[3];
        if (in.size() >= 4 + n) {
          out = message();
          const bool ok = !mbus::decodeMessage(p + 4, n, out);
          in.erase(0, 4 + n);
          if (ok) return true;
          continue;
        }
      }
      pollfd pfd{fd, POLLIN, 0};
      if (poll(&pfd, 1, limitMs) <= 0) return false;
      char buf[65536];
      const ssize_t got = recv(fd, buf, sizeof buf, 0);
      if (got <= 0) {
        ended = true;
        return false;
      }
      in.append(buf, size_t(got));
    }
  }
};

message command(uint32_t cmd, uint32_t seq) {
  message m;
  m.insert<u32_id>(FLD_CMD, cmd);
  m.insert<u32_id>(mbus::FLD_SEQ, seq);
  return m;
}

struct Outcome {
  size_t received = 0;
  size_t expected = 0;
  double stopSeconds = 0;
  int exitStatus = -1;
  bool reachedEnd = false;
};

void print(const char* name, const Outcome& o) {
  std::printf(
      "%-10s replies received %zu / expected %zu  ratio %.3f  end of stream %s  "
      "signal to exit %.2f s  exit status %d\n",
      name, o.received, o.expected, o.expected ? double(o.received) / o.expected : 1.0,
      o.reachedEnd ? "yes" : "no", o.stopSeconds, o.exitStatus);
}

// Signals the service, reads until the end, waits for its exit.
void stopAndCollect(testkit::Process& service, Reader& reader,
                    const std::unordered_set<uint32_t>& wanted, Outcome& o) {
  const auto signalled = Clock::now();
  kill(service.pid(), SIGTERM);
  std::unordered_set<uint32_t> seen;
  message r;
  while (reader.next(r, 20000))
    if (wanted.count(r.get<u32_id>(mbus::FLD_SEQ)) &&
        seen.insert(r.get<u32_id>(mbus::FLD_SEQ)).second)
      ++o.received;
  o.reachedEnd = reader.ended;
  o.exitStatus = service.wait(std::chrono::seconds(30));
  o.stopSeconds = std::chrono::duration<double>(Clock::now() - signalled).count();
}

Outcome queuedRun(const std::string& sonded, uint32_t count) {
  Outcome o;
  o.expected = count;
  testkit::TempDir dir;
  const std::string sock = dir.file("bus.sock");
  auto service =
      testkit::Process::spawn({sonded}, {{"SONDE_BUS", "unix:" + sock}}, testkit::Output::Quiet);
  if (!testkit::waitForUnixSocket(sock)) return o;
  const int fd = connectUnix(sock);
  std::string burst;
  std::unordered_set<uint32_t> wanted;
  for (uint32_t seq = 1; seq <= count; ++seq) {
    transport::appendFrame(command(99, seq), burst);
    wanted.insert(seq);
  }
  if (fd < 0 || !writeAll(fd, burst)) return o;
  // Every byte written is the writer's until the service has read it.
  testkit::waitUntil(
      [fd] {
        int unread = -1;
        return ioctl(fd, SIOCOUTQ, &unread) == 0 && unread == 0;
      },
      std::chrono::seconds(30));
  Reader reader{fd, {}};
  stopAndCollect(service, reader, wanted, o);
  close(fd);
  return o;
}

Outcome inFlightRun(const std::string& sonded, uint32_t count) {
  Outcome o;
  o.expected = count;
  // Takes connections into its backlog and never reads them.
  const int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(kTcpPeer);
  socklen_t len = sizeof sa;
  if (bind(listener, reinterpret_cast<sockaddr*>(&sa), sizeof sa) < 0 ||
      listen(listener, 4096) < 0 || getsockname(listener, reinterpret_cast<sockaddr*>(&sa), &len))
    return o;
  testkit::TempDir dir;
  const std::string sock = dir.file("bus.sock");
  auto service =
      testkit::Process::spawn({sonded}, {{"SONDE_BUS", "unix:" + sock}}, testkit::Output::Quiet);
  if (!testkit::waitForUnixSocket(sock)) return o;
  const int fd = connectUnix(sock);
  std::string burst;
  std::unordered_set<uint32_t> wanted;
  for (uint32_t seq = 1; seq <= count; ++seq) {
    message m = command(seq % 2 ? CMD_TCP_PROBE : CMD_NETBIOS_LOOKUP, seq);
    m.insert<mbus::be32_id>(FLD_ADDRESS, htonl(seq % 2 ? kTcpPeer : kNetbiosPeer));
    if (seq % 2) {
      m.insert<u32_id>(FLD_PORT, ntohs(sa.sin_port));
      m.insert<mbus::string_id>(FLD_SEND1, "PING\r\n");
      m.insert<mbus::string_id>(FLD_EXPECT1, "PONG");
    }
    m.insert<u32_id>(FLD_TIMEOUT, 600000);
    transport::appendFrame(m, burst);
    wanted.insert(seq);
  }
  const uint32_t marker = count + 1;
  transport::appendFrame(command(99, marker), burst);
  if (fd < 0 || !writeAll(fd, burst)) return o;
  // Taken in order: all are in flight once the marker is answered.
  Reader reader{fd, {}};
  message r;
  while (reader.next(r, 10000) && r.get<u32_id>(mbus::FLD_SEQ) != marker) {
    if (wanted.count(r.get<u32_id>(mbus::FLD_SEQ))) ++o.received;  // answered before the signal
  }
  stopAndCollect(service, reader, wanted, o);
  close(fd);
  close(listener);
  return o;
}

}  // namespace

int main(int argc, char** argv) {
  std::string sonded;
  uint32_t queued = 20000, inFlight = 1250;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--sonded" && i + 1 < argc) {
      sonded = argv[++i];
    } else if (a == "--queued" && i + 1 < argc) {
      queued = uint32_t(std::atoi(argv[++i]));
    } else if (a == "--in-flight" && i + 1 < argc) {
      inFlight = uint32_t(std::atoi(argv[++i]));
    } else {
      std::fprintf(stderr, "usage: unix_drain [--sonded PATH] [--queued N] [--in-flight M]\n");
      return 2;
    }
  }
  if (sonded.empty()) {
    std::string self = argv[0];
    const size_t slash = self.rfind('/');
    sonded = (slash == std::string::npos ? std::string(".") : self.substr(0, slash)) + "/../sonded";
  }
  std::printf("sonded: %s\n", sonded.c_str());
  const Outcome a = queuedRun(sonded, queued);
  print("queued", a);
  const Outcome b = inFlightRun(sonded, inFlight);
  print("in flight", b);
  return a.received == a.expected && b.received == b.expected ? 0 : 1;
}
