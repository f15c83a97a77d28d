// Targets as people write them, through the real sonde binary: IPv6 peers
// on ::1, host names resolved by a real DNS server (dnsmasq) and by a fake
// one that shows the names are asked many at once, and targets from a file
// or standard input. Each test runs in a network and mount namespace of its
// own, so its peers, its name server and its /etc/resolv.conf touch nothing
// outside.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <sstream>
#include <thread>
#include <vector>

#include "support/private_network.hpp"
#include "support/process.hpp"
#include "testkit/temp_dir.hpp"

using testing_support::program;
using testkit::Process;
using testkit::run;

namespace {

constexpr const char* kBanner = "SSH-2.0-sonde-test\r\n";

int boundSocket(int family, int type, const char* address, uint16_t port = 0) {
  const int fd = socket(family, type, 0);
  const int one = 1;
  sockaddr_storage ss{};
  socklen_t len;
  if (family == AF_INET6) {
    // ::1 only: an IPv4 connect to the same port must find nothing.
    setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one);
    auto* sa = reinterpret_cast<sockaddr_in6*>(&ss);
    sa->sin6_family = AF_INET6;
    sa->sin6_port = htons(port);
    inet_pton(AF_INET6, address, &sa->sin6_addr);
    len = sizeof *sa;
  } else {
    auto* sa = reinterpret_cast<sockaddr_in*>(&ss);
    sa->sin_family = AF_INET;
    sa->sin_port = htons(port);
    inet_pton(AF_INET, address, &sa->sin_addr);
    len = sizeof *sa;
  }
  if (bind(fd, reinterpret_cast<sockaddr*>(&ss), len) != 0) {
    ADD_FAILURE() << "bind " << address << ":" << port << ": " << strerror(errno);
    return fd;
  }
  if (type == SOCK_STREAM) listen(fd, 4096);
  return fd;
}

uint16_t portOf(int fd) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len);
  return ntohs(reinterpret_cast<sockaddr_in*>(&ss)->sin_port);  // same place in both families
}

// Peers on one thread: TCP listeners that send a banner and close, and a
// UDP socket on ::1 that echoes and keeps what it received.
class Peers {
 public:
  Peers() {
    tcp6 = boundSocket(AF_INET6, SOCK_STREAM, "::1");
    tcp4 = boundSocket(AF_INET, SOCK_STREAM, "127.0.0.1");
    udp6 = boundSocket(AF_INET6, SOCK_DGRAM, "::1");
    stop_ = eventfd(0, 0);
    thread_ = std::thread([this] { serve(); });
  }
  ~Peers() {
    const uint64_t one = 1;
    (void)!write(stop_, &one, sizeof one);
    thread_.join();
    for (int fd : {tcp6, tcp4, udp6, stop_}) close(fd);
  }
  uint16_t tcp6Port() const { return portOf(tcp6); }
  uint16_t tcp4Port() const { return portOf(tcp4); }
  uint16_t udp6Port() const { return portOf(udp6); }
  std::string udpReceived() {
    std::lock_guard lock(mutex_);
    return received_;
  }

 private:
  void serve() {
    pollfd fds[4] = {{tcp6, POLLIN, 0}, {tcp4, POLLIN, 0}, {udp6, POLLIN, 0}, {stop_, POLLIN, 0}};
    while (poll(fds, 4, -1) >= 0 && !(fds[3].revents & POLLIN)) {
      for (int i : {0, 1}) {
        if (!(fds[i].revents & POLLIN)) continue;
        const int c = accept(fds[i].fd, nullptr, nullptr);
        if (c < 0) continue;
        (void)!send(c, kBanner, strlen(kBanner), MSG_NOSIGNAL);
        close(c);
      }
      if (fds[2].revents & POLLIN) {
        char buf[2048];
        sockaddr_in6 from{};
        socklen_t len = sizeof from;
        const ssize_t n =
            recvfrom(udp6, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len);
        if (n > 0) {
          {
            std::lock_guard lock(mutex_);
            received_.append(buf, static_cast<size_t>(n));
          }
          sendto(udp6, buf, static_cast<size_t>(n), 0, reinterpret_cast<sockaddr*>(&from), len);
        }
      }
    }
  }

  int tcp6 = -1, tcp4 = -1, udp6 = -1, stop_ = -1;
  std::mutex mutex_;
  std::string received_;
  std::thread thread_;
};

// A name server that answers nothing until it holds `hold` questions (or
// five seconds pass), then answers all of them and everything after at
// once: every name is 127.0.0.1 (A), and has no IPv6 address. How many
// questions it held shows how many a client asked without waiting for an
// answer.
class HoldingDns {
 public:
  HoldingDns(const char* address, size_t hold) : hold_(hold) {
    fd_ = boundSocket(AF_INET, SOCK_DGRAM, address, 53);
    // Room for every question of the test at once, however late this
    // thread gets to read them on a busy host.
    const int bytes = 1 << 20;
    setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &bytes, sizeof bytes);
    stop_ = eventfd(0, 0);
    thread_ = std::thread([this] { serve(); });
  }
  ~HoldingDns() {
    const uint64_t one = 1;
    (void)!write(stop_, &one, sizeof one);
    thread_.join();
    close(fd_);
    close(stop_);
  }
  size_t mostHeld() const { return mostHeld_; }

 private:
  struct Question {
    sockaddr_in from;
    std::string query;
  };

  void serve() {
    std::vector<Question> held;
    bool released = false;
    pollfd fds[2] = {{fd_, POLLIN, 0}, {stop_, POLLIN, 0}};
    while (true) {
      const int n = poll(fds, 2, 5000);
      if (n < 0 || (fds[1].revents & POLLIN)) break;
      if (n == 0 && !held.empty()) released = true;
      if (fds[0].revents & POLLIN) {
        Question q{};
        char buf[512];
        socklen_t len = sizeof q.from;
        const ssize_t got =
            recvfrom(fd_, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&q.from), &len);
        if (got > 12) held.push_back({q.from, std::string(buf, static_cast<size_t>(got))});
        if (held.size() >= hold_) released = true;
      }
      if (!released) continue;
      mostHeld_ = std::max(mostHeld_.load(), held.size());
      for (const Question& q : held) answer(q);
      held.clear();
    }
  }

  void answer(const Question& q) {
    // The question: labels up to the empty one, then type and class.
    size_t end = 12;
    while (end < q.query.size() && q.query[end] != 0) end += 1 + static_cast<uint8_t>(q.query[end]);
    end += 5;
    if (end > q.query.size()) return;
    const bool a = q.query[end - 4] == 0 && q.query[end - 3] == 1;
    std::string r = q.query.substr(0, end);
    r[2] = static_cast<char>(0x85);  // answer, authoritative, recursion desired
    r[3] = static_cast<char>(0x80);  // recursion available, no error
    r[6] = 0;
    r[7] = a ? 1 : 0;
    for (int i = 8; i < 12; ++i) r[i] = 0;
    if (a) r += std::string("\xc0\x0c\x00\x01\x00\x01\x00\x00\x00\x3c\x00\x04\x7f\x00\x00\x01", 16);
    sendto(fd_, r.data(), r.size(), 0, reinterpret_cast<const sockaddr*>(&q.from), sizeof q.from);
  }

  size_t hold_;
  int fd_ = -1, stop_ = -1;
  std::atomic<size_t> mostHeld_{0};
  std::thread thread_;
};

std::vector<nlohmann::json> jsonLines(const std::string& out) {
  std::vector<nlohmann::json> lines;
  std::istringstream in(out);
  for (std::string line; std::getline(in, line);) lines.push_back(nlohmann::json::parse(line));
  return lines;
}

std::map<std::string, nlohmann::json> byTarget(const std::string& out) {
  std::map<std::string, nlohmann::json> m;
  for (auto& j : jsonLines(out)) m[j.at("target").get<std::string>()] = j;
  return m;
}

class CliTargets : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string why;
    ASSERT_TRUE(testing_support::enterPrivateNetwork(why)) << why;
  }

  // dnsmasq on 127.0.0.53, named in /etc/resolv.conf: web.sonde.test is
  // 127.0.0.1, dual.sonde.test both 127.0.0.1 and ::1, anything else under
  // sonde.test does not exist.
  void startDnsmasq() {
    dns_ = std::make_unique<Process>(Process::spawn(
        {"dnsmasq", "--keep-in-foreground", "--conf-file=/dev/null", "--no-resolv", "--no-hosts",
         "--user=root", "--pid-file", "--listen-address=127.0.0.53", "--bind-interfaces",
         "--port=53", "--log-facility=-", "--local=/sonde.test/",
         "--address=/web.sonde.test/127.0.0.1", "--host-record=dual.sonde.test,127.0.0.1,::1"}));
    ASSERT_TRUE(dns_->waitForOutput("started")) << dns_->output();
    std::string why;
    ASSERT_TRUE(testing_support::useNameServer("127.0.0.53", dir_.file("resolv.conf"), why)) << why;
  }

  testkit::TempDir dir_;
  std::unique_ptr<Process> dns_;
};

TEST_F(CliTargets, TcpUdpAndSendReachPeersOnIpv6Loopback) {
  Peers peers;
  const std::string tcp = "[::1]:" + std::to_string(peers.tcp6Port());
  auto r = run({program("sonde"), "-j", "tcp", tcp, "--expect1", "^SSH-2\\.0"});
  EXPECT_EQ(r.exitStatus, 0) << r.out << r.err;
  auto lines = byTarget(r.out);
  ASSERT_TRUE(lines.count(tcp)) << r.out;
  EXPECT_EQ(lines[tcp]["status"], "ok") << r.out;

  const std::string udp = "[::1]:" + std::to_string(peers.udp6Port());
  r = run({program("sonde"), "-j", "udp", udp, "--send1", "ping6", "--expect1", "ping6"});
  EXPECT_EQ(r.exitStatus, 0) << r.out << r.err;
  EXPECT_EQ(byTarget(r.out)[udp]["status"], "ok") << r.out;

  r = run({program("sonde"), "send", udp, "--payload", "hello6"});
  EXPECT_EQ(r.exitStatus, 0) << r.out << r.err;
  for (int i = 0; i < 200 && peers.udpReceived().find("hello6") == std::string::npos; ++i)
    usleep(10000);
  EXPECT_NE(peers.udpReceived().find("hello6"), std::string::npos);
}

TEST_F(CliTargets, Ipv6RangeAndPortListInAddressOrder) {
  Peers peers;
  const std::string port = std::to_string(peers.tcp6Port());
  // ::0 to ::3 with two ports each: only [::1] on the peer's port answers.
  auto r = run({program("sonde"), "-j", "-t", "2s", "tcp", "[::]/126:" + port + ",1"});
  EXPECT_EQ(r.exitStatus, 1) << r.err;
  auto lines = byTarget(r.out);
  ASSERT_EQ(lines.size(), 8u) << r.out;
  EXPECT_EQ(lines["[::1]:" + port]["status"], "ok") << r.out;
  EXPECT_EQ(lines["[::1]:1"]["status"], "failed") << r.out;
}

TEST_F(CliTargets, NamesResolveThroughDnsmasqAndAFailedNameGetsItsLine) {
  startDnsmasq();
  Peers peers;
  const std::string p4 = std::to_string(peers.tcp4Port());
  const std::string p6 = std::to_string(peers.tcp6Port());
  auto r = run({program("sonde"), "-j", "tcp", "web.sonde.test:" + p4, "nosuch.sonde.test:22,80",
                "[::1]:" + p6, "--expect1", "SSH"});
  EXPECT_EQ(r.exitStatus, 1) << r.err;
  auto lines = byTarget(r.out);
  ASSERT_EQ(lines.size(), 3u) << r.out;
  EXPECT_EQ(lines["web.sonde.test:" + p4]["status"], "ok") << r.out;
  EXPECT_EQ(lines["[::1]:" + p6]["status"], "ok") << r.out;
  ASSERT_TRUE(lines.count("nosuch.sonde.test:22,80")) << r.out;
  EXPECT_EQ(lines["nosuch.sonde.test:22,80"]["status"], "error");
  EXPECT_EQ(lines["nosuch.sonde.test:22,80"]["text"],
            "cannot resolve nosuch.sonde.test: Domain name not found");

  // The human form of several targets lists the ok ones, and this line too.
  r = run({program("sonde"), "tcp", "web.sonde.test:" + p4, "nosuch.sonde.test:22"});
  EXPECT_EQ(r.exitStatus, 1) << r.err;
  EXPECT_NE(r.out.find("cannot resolve nosuch.sonde.test: Domain name not found"),
            std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find("web.sonde.test:" + p4), std::string::npos) << r.out;
}

// -v shows where a name led; JSON keeps the target as written.
TEST_F(CliTargets, VerboseShowsTheAddressANameResolvedTo) {
  startDnsmasq();
  Peers peers;
  const std::string target = "web.sonde.test:" + std::to_string(peers.tcp4Port());
  auto r = run({program("sonde"), "-v", "tcp", target});
  EXPECT_EQ(r.exitStatus, 0) << r.err;
  EXPECT_EQ(r.out.rfind(target + " (127.0.0.1) ok ", 0), 0u) << r.out;
  r = run({program("sonde"), "-v", "-j", "tcp", target});
  EXPECT_EQ(r.exitStatus, 0) << r.err;
  EXPECT_EQ(byTarget(r.out).count(target), 1u) << r.out;
}

TEST_F(CliTargets, MinusSixTakesTheIpv6AddressOfAName) {
  startDnsmasq();
  Peers peers;
  // Only ::1 listens on this port; 127.0.0.1 refuses.
  const std::string target = "dual.sonde.test:" + std::to_string(peers.tcp6Port());
  auto r = run({program("sonde"), "-j", "tcp", target});
  EXPECT_EQ(r.exitStatus, 1) << r.out << r.err;
  EXPECT_EQ(byTarget(r.out)[target]["status"], "failed") << r.out;
  r = run({program("sonde"), "-j", "-6", "tcp", target});
  EXPECT_EQ(r.exitStatus, 0) << r.out << r.err;
  EXPECT_EQ(byTarget(r.out)[target]["status"], "ok") << r.out;
}

TEST_F(CliTargets, TargetsFromAFileAndFromStandardInput) {
  Peers peers;
  const std::string p4 = std::to_string(peers.tcp4Port());
  const std::string p6 = std::to_string(peers.tcp6Port());
  {
    std::ofstream f(dir_.file("targets"));
    f << "# peers\n127.0.0.1:" << p4 << "   # IPv4\n\n  [::1]:" << p6 << "\n";
  }
  auto r = run({program("sonde"), "-j", "tcp", "-f", dir_.file("targets")});
  EXPECT_EQ(r.exitStatus, 0) << r.err;
  auto lines = byTarget(r.out);
  EXPECT_EQ(lines.size(), 2u) << r.out;
  EXPECT_EQ(lines["127.0.0.1:" + p4]["status"], "ok") << r.out;
  EXPECT_EQ(lines["[::1]:" + p6]["status"], "ok") << r.out;

  r = run({"sh", "-c",
           "printf '127.0.0.1:" + p4 + "\\n[::1]:" + p6 + "\\n' | " + program("sonde") +
               " -j tcp -f -"});
  EXPECT_EQ(r.exitStatus, 0) << r.err;
  EXPECT_EQ(byTarget(r.out).size(), 2u) << r.out;

  // A bad line is named with its file and line number; nothing is sent.
  {
    std::ofstream f(dir_.file("bad"));
    f << "127.0.0.1:" << p4 << "\n# fine so far\n127.0.0.1:22-x\n";
  }
  r = run({program("sonde"), "tcp", "-f", dir_.file("bad")});
  EXPECT_EQ(r.exitStatus, 2);
  EXPECT_TRUE(r.out.empty()) << r.out;
  EXPECT_NE(r.err.find(dir_.file("bad") + " line 3: bad target '127.0.0.1:22-x'"),
            std::string::npos)
      << r.err;
}

TEST_F(CliTargets, ManyNamesAreAskedAtOnce) {
  HoldingDns dns("127.0.0.54", 200);
  std::string why;
  ASSERT_TRUE(testing_support::useNameServer("127.0.0.54", dir_.file("resolv.conf"), why)) << why;
  Peers peers;
  const std::string port = std::to_string(peers.tcp4Port());
  constexpr int kNames = 300;
  {
    std::ofstream f(dir_.file("names"));
    for (int i = 0; i < kNames; ++i) f << "n" << i << ".hold.test:" << port << "\n";
  }
  auto r = run({program("sonde"), "-j", "tcp", "-f", dir_.file("names")});
  EXPECT_EQ(r.exitStatus, 0) << r.err;
  auto lines = byTarget(r.out);
  EXPECT_EQ(lines.size(), size_t{kNames});
  for (auto& [target, j] : lines) EXPECT_EQ(j["status"], "ok") << target << ": " << j;
  // One name at a time would have had one question (two: A and AAAA)
  // waiting when the server gave up holding.
  EXPECT_GE(dns.mostHeld(), 200u);
}

}  // namespace
