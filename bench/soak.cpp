// Soak run: mixed commands through a real sonded on the unix bus from several
// clients, some of them misbehaving, against loopback peers. Reports commands
// sent and answered, and the service's RSS and open descriptors at start and
// end. Exit status 0 when every answered command got its one reply and
// nothing grew.
//
// Misbehaving clients: connections that leave with requests in flight, send
// what is not CBOR, half a frame or a frame over the size limit (every
// 200 ms); one that sends the costliest well-formed 1 MiB message, as many
// tiny fields as fit, reads its answer and comes back a second later; junk
// datagrams at the service's NetBIOS socket (a few hundred a second).
//
// Usage: soak --sonded PATH [--seconds N] [--clients N] [--in-flight N]
#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <map>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "mbus/reserved.hpp"
#include "mbus/thin_runner.hpp"
#include "mbus/timer.hpp"
#include "protocol/fields.hpp"
#include "testkit/hostile_frames.hpp"
#include "testkit/net.hpp"
#include "testkit/proc.hpp"
#include "testkit/process.hpp"
#include "testkit/temp_dir.hpp"
#include "testkit/wait.hpp"
#include "transport/client.hpp"
#include "transport/unix/frame.hpp"
#include "transport/url/bus_url.hpp"

namespace {

std::atomic<bool> stopPeers{false};
std::atomic<bool> stopFloods{false};

uint32_t addr(const char* dotted) {
  return inet_addr(dotted);
}

int boundSocket(int type, uint32_t a, uint16_t port) {
  // Not inherited by sonded: its descriptors are counted, its one UDP socket found.
  int fd = socket(AF_INET, type | SOCK_CLOEXEC, 0);
  int one = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in s = testkit::inetAddress(a, port);
  if (bind(fd, reinterpret_cast<sockaddr*>(&s), sizeof s) < 0) {
    perror("soak: bind peer");
    exit(2);
  }
  timeval tv{0, 100000};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  return fd;
}

// TCP peer: sends a banner, then echoes; one thread per connection is plenty here.
void tcpPeer(int listenFd) {
  listen(listenFd, 512);
  while (!stopPeers) {
    int c = accept(listenFd, nullptr, nullptr);
    if (c < 0) continue;
    std::thread([c] {
      timeval tv{2, 0};
      setsockopt(c, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
      send(c, "HELLO soak\r\n", 12, MSG_NOSIGNAL);
      char buf[4096];
      ssize_t n;
      while ((n = recv(c, buf, sizeof buf, 0)) > 0) send(c, buf, n, MSG_NOSIGNAL);
      close(c);
    }).detach();
  }
}

void udpEchoPeer(int fd) {
  char buf[4096];
  while (!stopPeers) {
    sockaddr_in from{};
    socklen_t len = sizeof from;
    ssize_t n = recvfrom(fd, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len);
    if (n >= 0) sendto(fd, buf, n, 0, reinterpret_cast<sockaddr*>(&from), len);
  }
}

// Answers node-status queries with a one-name table.
void netbiosPeer(int fd) {
  unsigned char q[512];
  while (!stopPeers) {
    sockaddr_in from{};
    socklen_t len = sizeof from;
    ssize_t n = recvfrom(fd, q, sizeof q, 0, reinterpret_cast<sockaddr*>(&from), &len);
    if (n < 50) continue;
    unsigned char r[57 + 18] = {};
    r[0] = q[0];
    r[1] = q[1];
    r[2] = 0x84;
    r[7] = 1;  // ANCOUNT
    memcpy(r + 12, q + 12, 34);
    r[47] = 0x21;
    r[49] = 0x01;
    r[55] = 19;  // RDLENGTH
    r[56] = 1;   // NUM_NAMES
    memcpy(r + 57, "SOAKHOST       ", 15);
    sendto(fd, r, sizeof r, 0, reinterpret_cast<sockaddr*>(&from), len);
  }
}

long rssKiB(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(f, line))
    if (line.rfind("VmRSS:", 0) == 0) return atol(line.c_str() + 6);
  return -1;
}

int openFds(pid_t pid) {
  DIR* d = opendir(("/proc/" + std::to_string(pid) + "/fd").c_str());
  if (!d) return -1;
  int n = 0;
  while (dirent* e = readdir(d))
    if (e->d_name[0] != '.') ++n;
  closedir(d);
  return n;
}

int rawConnect(const std::string& path) {
  int fd = socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  strncpy(a.sun_path, path.c_str(), sizeof a.sun_path - 1);
  if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) < 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// Reads one whole frame; false when the connection ends first.
bool readFrame(int fd) {
  unsigned char len[4];
  for (size_t got = 0; got < 4;) {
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

// One connection after another, a second apart: each sends the many-fields
// 1 MiB message, waits for its answer (an unknown command), then goes.
void bigFrameClient(const std::string& sock, std::atomic<uint64_t>& sent,
                    std::atomic<uint64_t>& answered) {
  const std::string frame = testkit::withLengthPrefix(
      testkit::hostileBody(testkit::HostileShape::ManyFields, mbus::kMaxMessage, 99, 1));
  while (!stopFloods) {
    if (int fd = rawConnect(sock); fd >= 0) {
      timeval tv{10, 0};
      setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
      ++sent;
      if (send(fd, frame.data(), frame.size(), MSG_NOSIGNAL) == ssize_t(frame.size()) &&
          readFrame(fd))
        ++answered;
      close(fd);
    }
    for (int i = 0; i < 10 && !stopFloods; ++i) usleep(100000);
  }
}

// Junk at the resolver's socket: random bytes, some shaped like a
// node-status answer (response flags set) so the decoder goes past its
// first check; 50 datagrams every 100 ms.
void junkDatagrams(uint16_t port, std::atomic<uint64_t>& sent) {
  const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  const sockaddr_in to = testkit::inetAddress(htonl(INADDR_LOOPBACK), port);
  std::mt19937 rng(port);
  unsigned char junk[600];
  while (!stopFloods) {
    for (int i = 0; i < 50; ++i) {
      const size_t n = rng() % sizeof junk;
      for (size_t b = 0; b < n; ++b) junk[b] = static_cast<unsigned char>(rng());
      if (n > 2 && i % 2 == 0) junk[2] = 0x84;
      if (sendto(fd, junk, n, 0, reinterpret_cast<const sockaddr*>(&to), sizeof to) >= 0) ++sent;
    }
    usleep(100000);
  }
  close(fd);
}

struct Counts {
  uint64_t sent = 0, answered = 0, ok = 0, failed = 0, timeout = 0, error = 0, datagrams = 0;
};

}  // namespace

int main(int argc, char** argv) {
  std::string sondedPath;
  int seconds = 300, clients = 4, inFlight = 64;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string k = argv[i];
    if (k == "--sonded")
      sondedPath = argv[i + 1];
    else if (k == "--seconds")
      seconds = atoi(argv[i + 1]);
    else if (k == "--clients")
      clients = atoi(argv[i + 1]);
    else if (k == "--in-flight")
      inFlight = atoi(argv[i + 1]);
    else {
      fprintf(stderr, "soak: unknown option %s\n", argv[i]);
      return 2;
    }
  }
  if (sondedPath.empty() || seconds <= 0 || clients <= 0 || inFlight <= 0) {
    fprintf(stderr, "usage: soak --sonded PATH [--seconds N] [--clients N] [--in-flight N]\n");
    return 2;
  }
  signal(SIGPIPE, SIG_IGN);

  // Peers on addresses of their own, picked from the pid so parallel runs differ.
  const unsigned tag = static_cast<unsigned>(getpid()) % 250 + 1;
  const std::string base = "127.78." + std::to_string(tag) + ".";
  const uint32_t tcpAddr = addr((base + "1").c_str()), silentAddr = addr((base + "3").c_str());
  const uint32_t nbAddr = addr((base + "2").c_str());
  const uint16_t tcpPort = 7001, closedPort = 7002;
  int tcpFd = boundSocket(SOCK_STREAM, tcpAddr, tcpPort);
  int udpFd = boundSocket(SOCK_DGRAM, tcpAddr, tcpPort);
  const bool haveNetbios = geteuid() == 0;  // port 137 needs root
  int nbFd = haveNetbios ? boundSocket(SOCK_DGRAM, nbAddr, 137) : -1;
  std::vector<std::thread> peers;
  peers.emplace_back(tcpPeer, tcpFd);
  peers.emplace_back(udpEchoPeer, udpFd);
  if (haveNetbios) peers.emplace_back(netbiosPeer, nbFd);
  const auto giveUp = [&](const std::string& why) {
    fprintf(stderr, "soak: %s\n", why.c_str());
    stopPeers = true;
    for (auto& t : peers) t.join();
    return 2;
  };

  testkit::TempDir dir("sonde-soak");
  const std::string sock = dir.file("sonde.sock");
  // Quiet: diagnostic lines are expected from the misbehaving clients.
  auto service = testkit::Process::spawn({sondedPath}, {{"SONDE_BUS", "unix:" + sock}},
                                         testkit::Output::Quiet);
  if (!testkit::waitForUnixSocket(sock, std::chrono::seconds(5)))
    return giveUp("sonded did not start serving on " + sock);
  const uint16_t resolverPort = testkit::udpPortOf(service.pid());
  if (resolverPort == 0) return giveUp("no UDP socket of sonded found in /proc");

  mbus::ThinRunner loop;
  std::vector<std::unique_ptr<transport::Client>> good;
  for (int i = 0; i < clients; ++i) {
    std::string err;
    auto c = transport::connectClient("unix:" + sock, err);
    if (!c) return giveUp(err);
    good.push_back(std::move(c));
  }
  // Descriptors of the idle service with its clients connected. Counted under
  // load they would include the sockets of probes in flight, which are gone
  // once the run has drained.
  usleep(200000);
  const int fdsIdle = openFds(service.pid());

  std::mt19937 rng(tag);
  std::map<uint32_t, Counts> perCommand;
  uint64_t outstanding = 0, misbehaved = 0;
  bool sending = true;

  auto makeCommand = [&](uint32_t& cmd) {
    mbus::message m;
    const int pick = static_cast<int>(rng() % 10);
    cmd = pick < 3   ? CMD_TCP_PROBE
          : pick < 5 ? CMD_UDP_PROBE
          : pick < 9 ? CMD_NETBIOS_LOOKUP
                     : CMD_SEND_DATAGRAM;
    m.insert<mbus::u32_id>(FLD_CMD, cmd);
    m.insert<mbus::u32_id>(FLD_TIMEOUT, 300);
    const int variant = static_cast<int>(rng() % 8);
    uint32_t target = variant == 0 ? silentAddr : cmd == CMD_NETBIOS_LOOKUP ? nbAddr : tcpAddr;
    m.insert<mbus::be32_id>(FLD_ADDRESS, target);
    m.insert<mbus::u32_id>(FLD_PORT, variant == 1 ? closedPort : tcpPort);
    if (cmd == CMD_TCP_PROBE) {
      m.insert<mbus::string_id>(FLD_EXPECT1, "HELLO");
      m.insert<mbus::string_id>(FLD_SEND2, "ping\n");
      m.insert<mbus::string_id>(FLD_EXPECT2, "ping");
    } else if (cmd == CMD_UDP_PROBE) {
      m.insert<mbus::string_id>(FLD_SEND1, std::string("u\0p", 3));
      m.insert<mbus::string_id>(FLD_EXPECT1, "u");
    } else if (cmd == CMD_SEND_DATAGRAM) {
      m.insert<mbus::string_id>(FLD_PAYLOAD, "soak");
    }
    return m;
  };

  std::function<void(transport::Client&)> sendOne = [&](transport::Client& c) {
    uint32_t cmd;
    mbus::message m = makeCommand(cmd);
    Counts& k = perCommand[cmd];
    ++k.sent;
    if (cmd == CMD_SEND_DATAGRAM) {
      // Never answered: send an answered command too, so this chain goes on.
      c.send(std::move(m), nullptr);
      ++k.datagrams;
      return sendOne(c);
    }
    ++outstanding;
    c.send(std::move(m), [&, cmd, client = &c](mbus::message&& r) {
      Counts& k2 = perCommand[cmd];
      ++k2.answered;
      --outstanding;
      switch (r.get<mbus::u32_id>(mbus::FLD_STATUS)) {
        case mbus::STATUS_OK:
          ++k2.ok;
          break;
        case mbus::STATUS_FAILED:
          ++k2.failed;
          break;
        default:
          (r.get<mbus::u32_id>(mbus::FLD_ERR_CODE) == mbus::ERR_TIMEOUT ? k2.timeout : k2.error)++;
      }
      if (sending) sendOne(*client);
    });
  };
  for (auto& c : good)
    for (int i = 0; i < inFlight; ++i) sendOne(*c);

  // Misbehaving clients, one of each kind every 200 ms.
  auto misbehave = [&] {
    std::string frame;
    mbus::message m;
    m.insert<mbus::u32_id>(FLD_CMD, CMD_NETBIOS_LOOKUP);
    m.insert<mbus::be32_id>(FLD_ADDRESS, silentAddr);
    for (int i = 0; i < 50; ++i) transport::appendFrame(m, frame);
    if (int fd = rawConnect(sock); fd >= 0) {  // requests in flight, then gone
      send(fd, frame.data(), frame.size(), MSG_NOSIGNAL);
      close(fd);
    }
    if (int fd = rawConnect(sock); fd >= 0) {  // not CBOR
      send(fd, "\0\0\0\5hello", 9, MSG_NOSIGNAL);
      close(fd);
    }
    if (int fd = rawConnect(sock); fd >= 0) {  // half a frame, then gone
      send(fd, frame.data(), 7, MSG_NOSIGNAL);
      close(fd);
    }
    if (int fd = rawConnect(sock); fd >= 0) {  // a frame over the size limit
      send(fd, "\x7f\0\0\0", 4, MSG_NOSIGNAL);
      close(fd);
    }
    misbehaved += 4;
  };
  mbus::Timer misbehaveTimer;
  std::function<void()> tick = [&] {
    misbehave();
    misbehaveTimer = mbus::Timer(20, tick);
  };
  misbehaveTimer = mbus::Timer(20, tick);

  const auto runFor = [&](double s) {
    const uint64_t end = mbus::ThinRunner::monotonicMs() + static_cast<uint64_t>(s * 1000);
    while (mbus::ThinRunner::monotonicMs() < end) loop.runOnce(50);
  };
  std::atomic<uint64_t> bigSent{0}, bigAnswered{0}, junkSent{0};
  std::thread bigFrames(bigFrameClient, sock, std::ref(bigSent), std::ref(bigAnswered));
  std::thread junk(junkDatagrams, resolverPort, std::ref(junkSent));
  const auto endFloods = [&] {
    stopFloods = true;
    if (bigFrames.joinable()) bigFrames.join();
    if (junk.joinable()) junk.join();
  };

  runFor(std::min(3.0, seconds / 5.0));  // warm-up: the service reaches its working size
  const long rssStart = rssKiB(service.pid());
  const int fdsStart = openFds(service.pid());
  runFor(seconds);
  sending = false;
  misbehaveTimer = mbus::Timer();
  endFloods();
  const uint64_t drainEnd = mbus::ThinRunner::monotonicMs() + 10000;
  while (outstanding > 0 && mbus::ThinRunner::monotonicMs() < drainEnd) loop.runOnce(50);
  loop.runOnce(200);
  usleep(500000);  // let the service finish closing what the last clients left
  const long rssEnd = rssKiB(service.pid());
  const int fdsEnd = openFds(service.pid());
  good.clear();
  const int status = service.stop(SIGTERM);
  stopPeers = true;
  for (auto& t : peers) t.join();

  bool pass = outstanding == 0 && fdsIdle == fdsEnd && status == 0;
  printf("soak: %d s, %d clients x %d in flight, %llu misbehaving connections\n", seconds, clients,
         inFlight, static_cast<unsigned long long>(misbehaved));
  const char* names[] = {"", "tcp", "udp", "netbios", "send"};
  for (auto& [cmd, k] : perCommand) {
    if (cmd == CMD_SEND_DATAGRAM) {
      printf("  %-8s sent %llu (never answered)\n", names[cmd],
             static_cast<unsigned long long>(k.sent));
      continue;
    }
    printf("  %-8s sent %llu answered %llu (ok %llu, failed %llu, timeout %llu, error %llu)\n",
           names[cmd], static_cast<unsigned long long>(k.sent),
           static_cast<unsigned long long>(k.answered), static_cast<unsigned long long>(k.ok),
           static_cast<unsigned long long>(k.failed), static_cast<unsigned long long>(k.timeout),
           static_cast<unsigned long long>(k.error));
    if (k.sent != k.answered || k.error != 0) pass = false;
  }
  printf("  %-8s sent %llu answered %llu (1 MiB of tiny fields, a second apart)\n", "fields",
         static_cast<unsigned long long>(bigSent), static_cast<unsigned long long>(bigAnswered));
  printf("  %-8s sent %llu datagrams to the NetBIOS socket, port %u (never answered)\n", "junk",
         static_cast<unsigned long long>(junkSent), resolverPort);
  if (bigSent != bigAnswered || bigSent == 0 || junkSent == 0) pass = false;
  printf(
      "  sonded RSS %ld KiB -> %ld KiB, descriptors idle %d, under load %d, drained %d, exit "
      "status %d\n",
      rssStart, rssEnd, fdsIdle, fdsStart, fdsEnd, status);
  // Allocator noise aside, a leak of a few hundred bytes per command would show as megabytes.
  if (rssEnd > rssStart + std::max(4096L, rssStart / 4)) pass = false;
  printf("soak: %s\n", pass ? "PASS" : "FAIL");
  return pass ? 0 : 1;
}
