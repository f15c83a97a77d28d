// What hostile HTTP clients cost everyone else. A real sonded (a child, on
// the unix bus and on HTTP at addresses in 127.0.0.0/8) is attacked in turn;
// during each attack an unrelated unix-socket client asks an unknown command
// back to back, and its round trips (p50, p99) are set against the same
// client's with nobody else about, measured first in the same run. Also
// printed: how soon /metrics answers while connection slots are attacked,
// and how soon after descriptors come back when they ran out.
//
//   2  wrong passwords, 10 a second, against a cost-12 bcrypt hash
//   6  1024 idle sockets, 1024 sockets sending a header byte a second, and
//      1024 /probe of a silent target whose clients all leave at once
//   8  a module file of 5000 YAML aliases, and POST /-/reload in a loop
//   9  1100 /probe of names a name server never answers
//   10 /metrics with 15000 descriptors open, and names from a 5 MB /etc/hosts
//   5  (a sonded of its own, 256 descriptors) descriptors run out while a
//      scrape waits and an idle client is connected; then they come back
//   3  64 TCP probes expecting what never comes from a peer that sends
//      900 KB, then a byte every 5 ms
//   7  65,000 lookups that would wait a day, from one connection, then from
//      a second one, then both gone: another sender's lookup meanwhile
//   4  (a sonded of its own for each) the peak memory (VmHWM) of sonded for
//      64 lookups and for 60 TCP probes whose frames carry ~196,000 ignored
//      fields each, and for 400 TCP probes of a 1 MiB send, from 4 clients
//      and from 16, to a peer that never reads
//
// The process first moves into network and mount namespaces of its own (it
// needs CAP_SYS_ADMIN), so that its /etc/hosts and /etc/resolv.conf and its
// name server touch nothing outside; without them attacks 9 and 10's hosts
// part are left out. Every load loop is bounded in count and in time.
//
// Usage: hostile --sonded PATH [--seconds S] [--attacks 2,3,4,...]
//   S: each attack's length, default 3; --attacks: only those (default all)
#include <arpa/inet.h>
#include <crypt.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "mbus/codec.hpp"
#include "mbus/reserved.hpp"
#include "mbus/thin_runner.hpp"
#include "protocol/fields.hpp"
#include "testkit/net_namespace.hpp"
#include "testkit/process.hpp"
#include "testkit/temp_dir.hpp"
#include "testkit/wait.hpp"
#include "transport/client.hpp"
#include "transport/unix/frame.hpp"
#include "transport/url/bus_url.hpp"

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

double msSince(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// 127.201.0.0/16: outside the tests' 127.16.0.0/12, should the namespace be
// refused.
uint32_t addressOf(uint32_t n) {
  return htonl((127u << 24) | (201u << 16) | (n & 0xffff));
}
std::string text(uint32_t address) {
  char buf[INET_ADDRSTRLEN];
  inet_ntop(AF_INET, &address, buf, sizeof buf);
  return buf;
}

std::string base64(const std::string& in) {
  static const char* t = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  for (size_t i = 0; i < in.size(); i += 3) {
    unsigned v = unsigned((unsigned char)in[i]) << 16;
    if (i + 1 < in.size()) v |= unsigned((unsigned char)in[i + 1]) << 8;
    if (i + 2 < in.size()) v |= (unsigned char)in[i + 2];
    out += t[(v >> 18) & 63];
    out += t[(v >> 12) & 63];
    out += i + 1 < in.size() ? t[(v >> 6) & 63] : '=';
    out += i + 2 < in.size() ? t[v & 63] : '=';
  }
  return out;
}

int connectFrom(uint32_t source, uint32_t address, uint16_t port) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in local{};
  local.sin_family = AF_INET;
  local.sin_addr.s_addr = source;
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = address;
  sa.sin_port = htons(port);
  if ((source && bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) ||
      connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

bool sendAll(int fd, const std::string& bytes) {
  for (size_t at = 0; at < bytes.size();) {
    const ssize_t n = send(fd, bytes.data() + at, bytes.size() - at, MSG_NOSIGNAL);
    if (n <= 0) return false;
    at += size_t(n);
  }
  return true;
}

struct Answer {
  int status = 0;  // 0: none
  std::string body;
  double ms = 0;
};

// One request on a connection of its own, read until the server closes.
Answer http(uint32_t source, uint32_t address, uint16_t port, const std::string& raw,
            int limitMs = 10000) {
  Answer a;
  const auto start = Clock::now();
  const int fd = connectFrom(source, address, port);
  if (fd < 0) return a;
  std::string in;
  if (sendAll(fd, raw)) {
    char buf[16384];
    while (msSince(start) < limitMs) {
      pollfd p{fd, POLLIN, 0};
      if (poll(&p, 1, int(limitMs - msSince(start)) + 1) <= 0) break;
      const ssize_t n = recv(fd, buf, sizeof buf, 0);
      if (n <= 0) break;
      in.append(buf, size_t(n));
    }
  }
  close(fd);
  a.ms = msSince(start);
  const size_t split = in.find("\r\n\r\n");
  if (in.rfind("HTTP/1.", 0) == 0 && split != std::string::npos) {
    a.status = atoi(in.c_str() + 9);
    a.body = in.substr(split + 4);
  }
  return a;
}

std::string get(const std::string& target, const std::string& headers) {
  return "GET " + target + " HTTP/1.1\r\nHost: sonde\r\nConnection: close\r\n" + headers + "\r\n";
}

struct Percentiles {
  size_t n = 0;
  double p50 = 0, p99 = 0, max = 0;
};
Percentiles percentiles(std::vector<double> v) {
  Percentiles p;
  p.n = v.size();
  if (v.empty()) return p;
  std::sort(v.begin(), v.end());
  p.p50 = v[v.size() / 2];
  p.p99 = v[std::min(v.size() - 1, v.size() * 99 / 100)];
  p.max = v.back();
  return p;
}

// The unrelated client: round trips of an unknown command, back to back.
class Prober {
 public:
  explicit Prober(const std::string& sock) {
    std::string error;
    client_ = transport::connectClient(loop_, "unix:" + sock, error);
    if (!client_) fprintf(stderr, "hostile: %s\n", error.c_str());
  }
  bool ok() const { return client_ != nullptr; }
  // Until done() holds, at most limit, at least one trip.
  Percentiles tripsWhile(const std::function<bool()>& done, std::chrono::milliseconds limit) {
    std::vector<double> ms;
    const auto start = Clock::now();
    do {
      mbus::message m;
      m.insert<mbus::u32_id>(mbus::FLD_CMD, 99);
      bool answered = false;
      const auto t = Clock::now();
      client_->send(std::move(m), [&](mbus::message&&) { answered = true; });
      while (!answered && msSince(t) < 10000) loop_.runOnce(10);
      ms.push_back(msSince(t));
    } while (!done() && Clock::now() - start < limit && ms.size() < 1000000);
    return percentiles(std::move(ms));
  }

 private:
  mbus::ThinRunner loop_;
  std::unique_ptr<transport::Client> client_;
};

// A thread that runs an attack while the prober measures; stops it after.
class Attack {
 public:
  explicit Attack(std::function<void(const std::atomic<bool>& stop)> body)
      : thread_([this, body] {
          body(stop_);
          done_ = true;
        }) {}
  ~Attack() { finish(); }
  void finish() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }
  bool done() const { return done_; }

 private:
  std::atomic<bool> stop_{false}, done_{false};
  std::thread thread_;
};

bool sleepUnless(const std::atomic<bool>& stop, std::chrono::milliseconds d) {
  const auto end = Clock::now() + d;
  while (!stop && Clock::now() < end) std::this_thread::sleep_for(5ms);
  return !stop;
}

long cpuMsOf(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const size_t close = stat.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream fields(stat.substr(close + 2));
  std::string f;
  long ticks = 0;
  for (int i = 3; i <= 15 && fields >> f; ++i)
    if (i >= 14) ticks += std::stol(f);
  return ticks * 1000 / sysconf(_SC_CLK_TCK);
}

long rssKbOf(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string key;
  long kb = 0;
  while (in >> key) {
    if (key == "VmRSS:" && in >> kb) return kb;
    in.ignore(1 << 16, '\n');
  }
  return 0;
}

// blocking false: gives up at once when the backlog is full.
int connectUnix(const std::string& path, bool blocking) {
  const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | (blocking ? 0 : SOCK_NONBLOCK), 0);
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  strncpy(a.sun_path, path.c_str(), sizeof a.sun_path - 1);
  if (fd < 0 || connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    if (fd >= 0) close(fd);
    return -1;
  }
  return fd;
}

size_t openFdsOf(pid_t pid) {
  size_t n = 0;
  if (FILE* f = popen(("ls /proc/" + std::to_string(pid) + "/fd | wc -l").c_str(), "r")) {
    if (fscanf(f, "%zu", &n) != 1) n = 0;
    pclose(f);
  }
  return n;
}

// A name server for the bench's zones: names under good.bench get an A
// record of answer, names under silent.bench never get an answer.
class NameServer {
 public:
  NameServer(uint32_t address, uint32_t answer) : answer_(answer) {
    fd_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = address;
    sa.sin_port = htons(53);
    ok_ = fd_ >= 0 && bind(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
    if (ok_) thread_ = std::thread([this] { serve(); });
  }
  ~NameServer() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    if (fd_ >= 0) close(fd_);
  }
  bool ok() const { return ok_; }

 private:
  void serve() {
    unsigned char q[512];
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      if (poll(&p, 1, 50) <= 0) continue;
      sockaddr_in from{};
      socklen_t len = sizeof from;
      const ssize_t n = recvfrom(fd_, q, sizeof q, 0, reinterpret_cast<sockaddr*>(&from), &len);
      if (n < 17) continue;
      // The question: labels from byte 12, then type and class.
      std::string name;
      size_t at = 12;
      while (at < size_t(n) && q[at]) {
        name.append(reinterpret_cast<char*>(q + at + 1), q[at]);
        name += '.';
        at += 1 + q[at];
      }
      const size_t end = at + 5;  // zero label, type, class
      if (end > size_t(n) || name.find("good.bench.") == std::string::npos) continue;
      std::string r(reinterpret_cast<char*>(q), end);
      r[2] = char(0x84);  // response, authoritative
      r[3] = 0;
      r[7] = 1;  // one answer
      r[8] = r[9] = r[10] = r[11] = 0;
      const unsigned char record[] = {0xc0, 12, 0, 1, 0, 1, 0, 0, 0, 60, 0, 4};
      r.append(reinterpret_cast<const char*>(record), sizeof record);
      r.append(reinterpret_cast<const char*>(&answer_), 4);
      sendto(fd_, r.data(), r.size(), 0, reinterpret_cast<sockaddr*>(&from), len);
    }
  }
  uint32_t answer_;
  int fd_ = -1;
  bool ok_ = false;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

bool bindOver(const std::string& file, const char* target) {
  return mount(file.c_str(), target, nullptr, MS_BIND, nullptr) == 0;
}

// "VmHWM:" (peak resident memory) or another line of /proc/PID/status, KiB.
long statusKbOf(pid_t pid, const std::string& field) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string key;
  long kb = 0;
  while (in >> key) {
    if (key == field && in >> kb) return kb;
    in.ignore(1 << 16, '\n');
  }
  return 0;
}

// A listener on address (port chosen by the system) that takes connections
// and never reads from them.
int deafListener(uint32_t address, uint16_t& port) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = address;
  socklen_t len = sizeof sa;
  if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 ||
      listen(fd, 4096) != 0 || getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len) != 0) {
    if (fd >= 0) close(fd);
    return -1;
  }
  port = ntohs(sa.sin_port);
  return fd;
}

// Replies read from a blocking unix-bus socket, frame by frame.
class ReplyReader {
 public:
  explicit ReplyReader(int fd) : fd_(fd) {}
  // The next reply, or false when none comes within limitMs.
  bool next(mbus::message& out, int limitMs = 10000) {
    const auto start = Clock::now();
    for (;;) {
      std::string_view body;
      if (frames_.next(body) == transport::FrameReader::Status::Frame)
        return !mbus::decodeMessage(reinterpret_cast<const uint8_t*>(body.data()), body.size(),
                                    out);
      const int left = limitMs - int(msSince(start));
      pollfd p{fd_, POLLIN, 0};
      if (left <= 0 || poll(&p, 1, left) <= 0) return false;
      char buf[65536];
      const ssize_t n = recv(fd_, buf, sizeof buf, 0);
      if (n <= 0) return false;
      frames_.append(buf, size_t(n));
    }
  }

 private:
  int fd_;
  transport::FrameReader frames_;
};

mbus::message lookup(uint32_t seq, uint32_t address, uint32_t timeoutMs) {
  mbus::message m;
  m.insert<mbus::u32_id>(mbus::FLD_CMD, CMD_NETBIOS_LOOKUP);
  m.insert<mbus::u32_id>(mbus::FLD_SEQ, seq);
  m.insert<mbus::be32_id>(FLD_ADDRESS, address);
  m.insert<mbus::u32_id>(FLD_TIMEOUT, timeoutMs);
  return m;
}

mbus::message tcpProbe(uint32_t seq, uint32_t address, uint16_t port, uint32_t timeoutMs) {
  mbus::message m;
  m.insert<mbus::u32_id>(mbus::FLD_CMD, CMD_TCP_PROBE);
  m.insert<mbus::u32_id>(mbus::FLD_SEQ, seq);
  m.insert<mbus::be32_id>(FLD_ADDRESS, address);
  m.insert<mbus::u32_id>(FLD_PORT, port);
  m.insert<mbus::u32_id>(FLD_TIMEOUT, timeoutMs);
  return m;
}

// Fields the service does not know, as many as fit a 1 MiB frame beside
// what msg holds: ~196,000 small ones.
void addIgnoredFields(mbus::message& m) {
  // Ids from 256 take 3 bytes, from 65536 5 bytes; each value 1 byte.
  size_t room = (size_t{1} << 20) - mbus::encodedSize(m) - 64;
  for (uint32_t id = 256; room >= 6; ++id) {
    m.insert<mbus::u32_id>(id, 0);
    room -= id < 65536 ? 4 : 6;
  }
}

// A reply's kind, for counting: ok, failed, busy, timeout or "error 0x...".
std::string replyKind(const mbus::message& r) {
  const uint32_t status = r.get<mbus::u32_id>(mbus::FLD_STATUS);
  const uint32_t code = r.get<mbus::u32_id>(mbus::FLD_ERR_CODE);
  if (status == mbus::STATUS_OK) return "ok";
  if (status != mbus::STATUS_ERROR) return "failed";
  if (code == mbus::ERR_BUSY) return "busy";
  if (code == ERR_TIMEOUT) return "timeout";
  char buf[32];
  snprintf(buf, sizeof buf, "error 0x%x", code);
  return buf;
}

// "kind xN, ..."
std::string tally(const std::map<std::string, size_t>& byKind) {
  std::string out;
  for (const auto& [kind, n] : byKind)
    out += (out.empty() ? "" : ", ") + kind + " x" + std::to_string(n);
  return out.empty() ? "none" : out;
}

struct Row {
  std::string attack;
  Percentiles trips;
};

void printTrips(const char* what, const Percentiles& p) {
  printf("  bus round trips %s: p50 %.2f ms, p99 %.2f ms, max %.1f ms (%zu trips)\n", what, p.p50,
         p.p99, p.max, p.n);
}

}  // namespace

int main(int argc, char** argv) {
  std::string sonded;
  int seconds = 3;
  std::set<int> only;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string k = argv[i];
    if (k == "--sonded") sonded = argv[i + 1];
    if (k == "--seconds") seconds = atoi(argv[i + 1]);
    if (k == "--attacks") {
      std::istringstream list(argv[i + 1]);
      std::string n;
      while (std::getline(list, n, ',')) only.insert(atoi(n.c_str()));
    }
  }
  const auto runs = [&only](int attack) { return only.empty() || only.count(attack) != 0; };
  if (sonded.empty() || seconds < 1 || seconds > 60) {
    fprintf(stderr, "usage: hostile --sonded PATH [--seconds S] [--attacks 2,3,4,...]\n");
    return 2;
  }
  const std::chrono::milliseconds window(seconds * 1000);
  signal(SIGPIPE, SIG_IGN);
  declareServiceFields();
  rlimit fds{};
  getrlimit(RLIMIT_NOFILE, &fds);
  fds.rlim_cur = fds.rlim_max;
  setrlimit(RLIMIT_NOFILE, &fds);

  testkit::TempDir dir("sonde-hostile");
  // Namespaces first, while this process has one thread.
  std::string why;
  bool own = testkit::enterNetworkNamespace(why) && unshare(CLONE_NEWNS) == 0 &&
             mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0;
  const uint32_t nameServer = addressOf(53);
  if (own) {
    std::ofstream(dir.file("resolv.conf")) << "nameserver " << text(nameServer) << "\n";
    std::ofstream hosts(dir.file("hosts"));
    hosts << "127.0.0.1 localhost\n";
    // About 5 MB: 62,000 lines of a name and two aliases.
    for (int i = 0; i < 62000; ++i)
      hosts << "10." << (i >> 16) << "." << ((i >> 8) & 255) << "." << (i & 255) << " host" << i
            << ".hosts.bench h" << i << "-alias.hosts.bench h" << i << "-other.hosts.bench\n";
    hosts.close();
    own = bindOver(dir.file("resolv.conf"), "/etc/resolv.conf") &&
          bindOver(dir.file("hosts"), "/etc/hosts");
  }
  if (!own)
    printf("no namespaces of its own (%s): attack 9 and the hosts part of 10 are left out\n",
           why.c_str());

  const std::string user = "alice", password = "s3cret";
  const char* salt = crypt_gensalt("$2b$", 12, nullptr, 0);
  const std::string hash = crypt(password.c_str(), salt);
  std::ofstream(dir.file("web.yml")) << "basic_auth_users:\n  " << user << ": " << hash << "\n";
  const std::string modules =
      "modules:\n  connect:\n    prober: tcp\n    timeout: 2s\n"
      "  silent:\n    prober: tcp\n    timeout: 5s\n    steps:\n      - send: \"PING\\r\\n\"\n"
      "        expect: \"\\\\+PONG\"\n";
  std::ofstream(dir.file("modules.yml")) << modules;
  const std::string auth = "Authorization: Basic " + base64(user + ":" + password) + "\r\n";

  const uint32_t httpAt = addressOf(1);
  const std::string sock = dir.file("s.sock");
  auto service = testkit::Process::spawn({sonded},
                                         {{"SONDE_BUS", "unix:" + sock},
                                          {"SONDE_HTTP", text(httpAt) + ":0"},
                                          {"SONDE_MODULES", dir.file("modules.yml")},
                                          {"SONDE_WEB_CONFIG", dir.file("web.yml")}},
                                         testkit::Output::Combined);
  if (!service.waitForOutput("http: listening on ", 10s) || !testkit::waitForUnixSocket(sock)) {
    fprintf(stderr, "hostile: sonded did not start:\n%s\n", service.output().c_str());
    return 2;
  }
  const std::string out = service.output();
  const uint16_t port =
      uint16_t(atoi(out.c_str() + out.find(':', out.find("listening on ") + 13) + 1));
  Prober prober(sock);
  if (!prober.ok()) return 2;
  // Targets: a listener that takes connections and never answers.
  const uint32_t peerAt = addressOf(2);
  const int peer = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in pa{};
  pa.sin_family = AF_INET;
  pa.sin_addr.s_addr = peerAt;
  socklen_t plen = sizeof pa;
  bind(peer, reinterpret_cast<sockaddr*>(&pa), sizeof pa);
  listen(peer, 4096);
  getsockname(peer, reinterpret_cast<sockaddr*>(&pa), &plen);
  const std::string silentTarget = text(peerAt) + ":" + std::to_string(ntohs(pa.sin_port));
  uint32_t next = 10;  // addresses of clients, each attack its own
  const uint32_t scraper = addressOf(next++);

  // The first request pays for the password check (and the thread's own
  // hash of that cost); later ones are remembered.
  const Answer first = http(scraper, httpAt, port, get("/metrics", auth));
  std::vector<double> metricsMs;
  for (int i = 0; i < 20; ++i)
    metricsMs.push_back(http(scraper, httpAt, port, get("/metrics", auth)).ms);
  const Percentiles metricsFloor = percentiles(metricsMs);
  printf("sonded %s: HTTP on %s:%u, first /metrics %d in %.0f ms, then p50 %.2f ms\n",
         sonded.c_str(), text(httpAt).c_str(), port, first.status, first.ms, metricsFloor.p50);

  std::vector<Row> rows;
  const Percentiles floor = prober.tripsWhile([] { return false; }, window);
  printTrips("without attack (the floor)", floor);

  // --- 2: wrong passwords, 10 a second, from 10 addresses in turn.
  if (runs(2)) {
    std::map<int, int> statuses;
    std::mutex mu;
    const uint32_t base = next;
    next += 10;
    Attack a([&](const std::atomic<bool>& stop) {
      std::vector<std::thread> sent;
      for (int i = 0; i < 10 * seconds && !stop; ++i) {
        sent.emplace_back([&, i] {
          const Answer r =
              http(addressOf(base + uint32_t(i % 10)), httpAt, port,
                   get("/metrics", "Authorization: Basic " +
                                       base64(user + ":guess" + std::to_string(i)) + "\r\n"),
                   20000);
          std::lock_guard<std::mutex> lock(mu);
          ++statuses[r.status];
        });
        if (!sleepUnless(stop, 100ms)) break;
      }
      for (auto& t : sent) t.join();
    });
    const Percentiles p = prober.tripsWhile([&] { return a.done(); }, window + 30s);
    a.finish();
    printf("attack 2: 10 wrong passwords a second for %d s (cost-12 bcrypt, 10 addresses)\n",
           seconds);
    printTrips("during the attack", p);
    printf("  answers:");
    for (auto [s, n] : statuses) printf(" %d x%d", s, n);
    printf("\n");
    // Once the thread is idle: a wrong password of a real user against an
    // unknown user.
    const Answer wrong =
        http(addressOf(next++), httpAt, port,
             get("/metrics", "Authorization: Basic " + base64(user + ":nope") + "\r\n"), 20000);
    const Answer unknown =
        http(addressOf(next++), httpAt, port,
             get("/metrics", "Authorization: Basic " + base64("mallory:nope") + "\r\n"), 20000);
    printf("  401 for a wrong password: %.0f ms; for an unknown user: %.0f ms\n", wrong.ms,
           unknown.ms);
    rows.push_back({"2 wrong passwords", p});
  }

  // --- 6: slots. Idle sockets and sockets trickling a header byte a second,
  // 1024 each from one address; /metrics from another meanwhile.
  if (runs(6)) {
    const uint32_t idleFrom = addressOf(next++), trickleFrom = addressOf(next++);
    std::vector<double> scrapes;
    std::map<int, int> statuses;
    size_t refusedAtOnce = 0;
    Attack a([&](const std::atomic<bool>& stop) {
      std::vector<int> idle, trickle;
      for (int i = 0; i < 1024 && !stop; ++i) {
        idle.push_back(connectFrom(idleFrom, httpAt, port));
        const int t = connectFrom(trickleFrom, httpAt, port);
        if (t >= 0) sendAll(t, "GET /metrics HTTP/1.1\r\n");
        trickle.push_back(t);
      }
      const auto start = Clock::now();
      while (!stop && Clock::now() - start < std::chrono::milliseconds(window)) {
        for (int t : trickle)
          if (t >= 0) send(t, "X", 1, MSG_NOSIGNAL | MSG_DONTWAIT);
        sleepUnless(stop, 1000ms);
      }
      for (int fd : idle) {
        char c;
        // The refused ones were answered 503 and closed at once.
        if (fd >= 0 && recv(fd, &c, 1, MSG_DONTWAIT) > 0) ++refusedAtOnce;
        if (fd >= 0) close(fd);
      }
      for (int fd : trickle)
        if (fd >= 0) close(fd);
    });
    const uint32_t from = addressOf(next++);
    Attack scrape([&](const std::atomic<bool>& stop) {
      std::this_thread::sleep_for(500ms);
      while (!stop && scrapes.size() < 100) {
        const Answer r = http(from, httpAt, port, get("/metrics", auth), 10000);
        scrapes.push_back(r.ms);
        ++statuses[r.status];
        sleepUnless(stop, 100ms);
      }
    });
    const Percentiles p = prober.tripsWhile([&] { return a.done(); }, window + 30s);
    scrape.finish();
    a.finish();
    const Percentiles s = percentiles(scrapes);
    printf("attack 6: 1024 idle sockets and 1024 trickling a header byte a second, for %d s\n",
           seconds);
    printTrips("during the attack", p);
    printf("  idle sockets answered 503 at once: %zu of 1024\n", refusedAtOnce);
    printf("  HTTP /metrics within %.0f ms during attack 6 (p50 %.1f ms; %zu scrapes:", s.max,
           s.p50, s.n);
    for (auto [st, n] : statuses) printf(" %d x%d", st, n);
    printf(")\n");
    rows.push_back({"6 idle and trickling sockets", p});
  }
  if (runs(6)) {
    // 1024 /probe of a silent target from 4 addresses (256 each), every
    // client gone at once; then how soon the slots are back.
    std::vector<int> held;
    const uint32_t base = next;
    next += 4;
    Attack a([&](const std::atomic<bool>& stop) {
      for (int i = 0; i < 1024 && !stop; ++i) {
        const int fd = connectFrom(addressOf(base + uint32_t(i % 4)), httpAt, port);
        if (fd >= 0) sendAll(fd, get("/probe?module=silent&target=" + silentTarget, auth));
        held.push_back(fd);
      }
      sleepUnless(stop, 1000ms);
    });
    const Percentiles p = prober.tripsWhile([&] { return a.done(); }, window + 30s);
    a.finish();
    const Answer during = http(addressOf(next), httpAt, port, get("/metrics", auth), 10000);
    for (int fd : held)
      if (fd >= 0) close(fd);
    const auto left = Clock::now();
    Answer after;
    while (msSince(left) < 10000) {
      after = http(addressOf(next), httpAt, port, get("/metrics", auth), 10000);
      if (after.status == 200 &&
          after.body.find("\nsonde_http_probes_waiting 0\n") != std::string::npos)
        break;
      std::this_thread::sleep_for(20ms);
    }
    const double slotsBackMs = msSince(left);
    // Their probes run on to their timeout; the next attacks need /probe.
    testkit::waitUntil(
        [&] {
          return http(addressOf(next), httpAt, port, get("/metrics", auth))
                     .body.find("\nsonde_http_probes_running 0\n") != std::string::npos;
        },
        30s, 200ms);
    ++next;
    printf(
        "attack 6: 1024 /probe of a silent target (module timeout 5 s), every client gone at "
        "once\n");
    printTrips("while they were held", p);
    printf(
        "  /metrics while all slots were held: %d in %.1f ms; slots back %.0f ms after the "
        "clients left\n",
        during.status, during.ms, slotsBackMs);
    rows.push_back({"6 /probe of clients gone", p});
  }

  // --- 8: a module file of aliases, and reloads in a loop.
  if (runs(8)) {
    std::string file =
        "modules:\n  base: &m\n    prober: tcp\n    timeout: 2s\n    steps:\n"
        "      - send: \"" +
        std::string(65000, 'x') + "\"\n        expect: \"" + std::string(65000, 'y') + "\"\n";
    for (int i = 0; i < 5000; ++i) file += "  m" + std::to_string(i) + ": *m\n";
    std::ofstream(dir.file("modules.yml")) << file;
    std::map<int, int> statuses;
    const uint32_t from = addressOf(next++);
    Attack a([&](const std::atomic<bool>& stop) {
      const auto start = Clock::now();
      for (int i = 0; i < 100000 && !stop && Clock::now() - start < window; ++i)
        ++statuses[http(from, httpAt, port,
                        "POST /-/reload HTTP/1.1\r\nHost: sonde\r\nConnection: close\r\n"
                        "Content-Length: 0\r\n" +
                            auth + "\r\n")
                       .status];
    });
    const Percentiles p = prober.tripsWhile([&] { return a.done(); }, window + 30s);
    a.finish();
    std::ofstream(dir.file("modules.yml")) << modules;
    printf(
        "attack 8: a module file of 5000 aliases (%zu bytes), POST /-/reload in a loop for %d s\n",
        file.size(), seconds);
    printTrips("during the attack", p);
    printf("  answers:");
    for (auto [s, n] : statuses) printf(" %d x%d", s, n);
    printf("; sonded RSS %ld KiB\n", rssKbOf(service.pid()));
    rows.push_back({"8 alias file and reloads", p});
  }

  // --- 9: names a server never answers, 1100 of them from one address;
  // another address's names and localhost meanwhile.
  if (own && runs(9)) {
    NameServer names(nameServer, peerAt);
    const uint32_t flood = addressOf(next++), other = addressOf(next++);
    const std::string scrapeTimeout = "X-Prometheus-Scrape-Timeout-Seconds: 3\r\n";
    std::map<int, int> statuses;
    Attack a([&](const std::atomic<bool>& stop) {
      std::vector<int> open;
      for (int i = 0; i < 1100 && !stop; ++i) {
        const int fd = connectFrom(flood, httpAt, port);
        if (fd >= 0)
          sendAll(fd, get("/probe?module=connect&target=n" + std::to_string(i) + ".silent.bench:1",
                          auth + scrapeTimeout));
        open.push_back(fd);
        // Gone once answered (refused or resolved), so the address's slots
        // are used again.
        if (open.size() >= 200) {
          for (int fd2 : open)
            if (fd2 >= 0) close(fd2);
          open.clear();
        }
      }
      sleepUnless(stop, 1000ms);
      for (int fd : open)
        if (fd >= 0) close(fd);
    });
    std::vector<std::pair<std::string, Answer>> legit;
    Attack b([&](const std::atomic<bool>& stop) {
      std::this_thread::sleep_for(500ms);
      for (const std::string& target :
           {"ok.good.bench:" + silentTarget.substr(silentTarget.find(':') + 1),
            std::string("localhost:1")}) {
        if (stop) break;
        legit.push_back({target, http(other, httpAt, port,
                                      get("/probe?module=connect&debug=true&target=" + target,
                                          auth + scrapeTimeout),
                                      10000)});
      }
    });
    const Percentiles p = prober.tripsWhile([&] { return a.done() && b.done(); }, window + 30s);
    a.finish();
    b.finish();
    printf("attack 9: 1100 /probe of names no server answers, from one address\n");
    printTrips("during the attack", p);
    for (const auto& [target, r] : legit) {
      const size_t at = r.body.find("result: ");
      printf("  from another address, %s: %d in %.0f ms, %s\n", target.c_str(), r.status, r.ms,
             at == std::string::npos ? "?" : r.body.substr(at, r.body.find('\n', at) - at).c_str());
    }
    rows.push_back({"9 silent names", p});
  }

  // --- 10: /metrics with 15000 descriptors open (bus clients), then names
  // of a 5 MB hosts file.
  if (runs(10)) {
    std::vector<int> clients;
    for (int i = 0; i < 15000; ++i) {
      const int fd = connectUnix(sock, true);
      if (fd < 0) break;
      clients.push_back(fd);
    }
    testkit::waitUntil([&] { return openFdsOf(service.pid()) >= 15000; }, 20s, 100ms);
    const size_t open = openFdsOf(service.pid());
    std::vector<double> ms;
    const uint32_t from = addressOf(next++);
    Attack a([&](const std::atomic<bool>& stop) {
      const auto start = Clock::now();
      for (int i = 0; i < 1000 && !stop && Clock::now() - start < window; ++i)
        ms.push_back(http(from, httpAt, port, get("/metrics", auth)).ms);
    });
    const Percentiles p = prober.tripsWhile([&] { return a.done(); }, window + 30s);
    a.finish();
    for (int fd : clients) close(fd);
    const Percentiles m = percentiles(ms);
    printf("attack 10: /metrics in a loop with %zu descriptors open in sonded\n", open);
    printTrips("during the attack", p);
    printf("  /metrics p50 %.2f ms (%.2f ms with few descriptors), %zu scrapes\n", m.p50,
           metricsFloor.p50, m.n);
    rows.push_back({"10 /metrics at 15000 fds", p});
  }
  if (own && runs(10)) {
    const uint32_t from = addressOf(next++);
    const Answer warm =
        http(from, httpAt, port, get("/probe?module=connect&target=host1.hosts.bench:1", auth));
    std::vector<double> ms;
    Attack a([&](const std::atomic<bool>& stop) {
      const auto start = Clock::now();
      for (int i = 0; i < 2000 && !stop && Clock::now() - start < window; ++i)
        ms.push_back(http(from, httpAt, port,
                          get("/probe?module=connect&target=host" +
                                  std::to_string((i % 40) * 1500) + ".hosts.bench:1",
                              auth))
                         .ms);
    });
    const Percentiles p = prober.tripsWhile([&] { return a.done(); }, window + 30s);
    a.finish();
    const Percentiles m = percentiles(ms);
    printf("attack 10: /probe of 40 names of a 5 MB /etc/hosts in a loop\n");
    printTrips("during the attack", p);
    printf("  first name (the file read once): %.0f ms; then a /probe p50 %.2f ms (%zu)\n", warm.ms,
           m.p50, m.n);
    rows.push_back({"10 names of a 5 MB hosts file", p});
  }
  // --- 3: 64 TCP probes expect what never comes from peers that send
  // 900 KB at once and then a byte every 5 ms to each. Four peers, 16 probes
  // each: within one target's share of the receive budget, so that every
  // probe keeps its 900 KB and rescans as the bytes trickle in.
  if (runs(3)) {
    constexpr int kPeers = 4, kProbes = 64;
    std::vector<int> listeners;
    std::vector<std::pair<uint32_t, uint16_t>> peers;
    for (int i = 0; i < kPeers; ++i) {
      uint16_t at = 0;
      const uint32_t address = addressOf(uint32_t(200 + i));
      listeners.push_back(deafListener(address, at));
      peers.push_back({address, at});
    }
    std::atomic<size_t> accepted{0};
    Attack peer([&](const std::atomic<bool>& stop) {
      std::vector<int> conns;
      std::vector<size_t> sent;
      const std::string bulk(900 * 1000, 'x');
      auto nextTick = Clock::now();
      const auto start = Clock::now();
      while (!stop && Clock::now() - start < window + 30s) {
        for (int listener : listeners) {
          pollfd p{listener, POLLIN, 0};
          while (conns.size() < size_t(kProbes) && poll(&p, 1, 0) > 0) {
            const int c = accept4(listener, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
            if (c < 0) break;
            conns.push_back(c);
            sent.push_back(0);
          }
        }
        accepted = conns.size();
        const bool tick = Clock::now() >= nextTick;
        if (tick) nextTick += 5ms;
        for (size_t i = 0; i < conns.size(); ++i) {
          if (sent[i] < bulk.size()) {
            const ssize_t n = send(conns[i], bulk.data() + sent[i], bulk.size() - sent[i],
                                   MSG_NOSIGNAL | MSG_DONTWAIT);
            if (n > 0) sent[i] += size_t(n);
          } else if (tick) {
            send(conns[i], "y", 1, MSG_NOSIGNAL | MSG_DONTWAIT);
          }
        }
        std::this_thread::sleep_for(1ms);
      }
      for (int c : conns) close(c);
    });
    const int bus = connectUnix(sock, true);
    std::string frames;
    for (uint32_t i = 0; i < kProbes; ++i) {
      const auto [address, at] = peers[i % kPeers];
      mbus::message m = tcpProbe(i + 1, address, at, uint32_t(seconds) * 1000 + 3000);
      m.insert<mbus::string_id>(FLD_EXPECT1, "NEVER COMES");
      transport::appendFrame(m, frames);
    }
    sendAll(bus, frames);
    // The floods under way before the measuring starts.
    testkit::waitUntil([&] { return accepted >= size_t(kProbes); }, 5s, 10ms);
    std::this_thread::sleep_for(500ms);
    const long cpuBefore = cpuMsOf(service.pid());
    const auto measured = Clock::now();
    const Percentiles p = prober.tripsWhile([] { return false; }, window);
    const double spent = msSince(measured);
    const long cpu = cpuMsOf(service.pid()) - cpuBefore;
    peer.finish();
    ReplyReader replies(bus);
    std::map<std::string, size_t> byCode;
    std::map<std::string, size_t> texts;
    mbus::message r;
    for (int i = 0; i < kProbes && replies.next(r, 10000); ++i) {
      ++byCode[replyKind(r)];
      ++texts[r.get<mbus::string_id>(mbus::FLD_ERR_TEXT).substr(0, 60)];
    }
    close(bus);
    for (int listener : listeners) close(listener);
    printf(
        "attack 3: %d TCP probes expecting what never comes, %d peers that send 900 KB, then a "
        "byte every 5 ms (%zu connections taken)\n",
        kProbes, kPeers, accepted.load());
    printTrips("during the attack", p);
    printf("  sonded CPU during the attack: %.0f%% of one core\n", 100.0 * cpu / spent);
    printf("  their replies: %s;", tally(byCode).c_str());
    for (const auto& [t, n] : texts) printf(" \"%s\" x%zu", t.c_str(), n);
    printf("\n");
    rows.push_back({"3 64 probes of trickling peers", p});
  }

  // --- 7: 65,000 lookups of a silent address that would wait a day, from
  // one connection, then a second one; then both gone. Meanwhile another
  // sender's lookup (100 ms), and what /metrics says is held.
  if (runs(7)) {
    const uint32_t silent = addressOf(5);
    constexpr uint32_t kFlood = 65000;
    std::string flood;
    for (uint32_t seq = 1; seq <= kFlood; ++seq)
      transport::appendFrame(lookup(seq, silent, 0xffffffff), flood);
    mbus::message last;
    last.insert<mbus::u32_id>(mbus::FLD_CMD, 99);
    last.insert<mbus::u32_id>(mbus::FLD_SEQ, kFlood + 1);
    transport::appendFrame(last, flood);  // answered after every lookup before it
    const uint32_t scraper7 = addressOf(next++);
    const auto held = [&] {
      const std::string body = http(scraper7, httpAt, port, get("/metrics", auth)).body;
      std::string out;
      for (const char* name :
           {"\nsonde_commands_in_flight ", "\nsonde_netbios_transaction_ids_free "}) {
        const size_t at = body.find(name);
        if (at == std::string::npos) return std::string("?");
        const size_t from = at + strlen(name);
        out += std::string(out.empty() ? "in flight " : ", transaction ids free ") +
               body.substr(from, body.find('\n', from) - from);
      }
      return out;
    };
    // Another sender: one lookup, its answer and how long it took.
    const auto another = [&] {
      const int fd = connectUnix(sock, true);
      std::string one;
      transport::appendFrame(lookup(1, silent, 100), one);
      const auto start = Clock::now();
      sendAll(fd, one);
      ReplyReader reader(fd);
      mbus::message r;
      std::string out = "no answer";
      if (reader.next(r, 5000)) {
        const uint32_t code = r.get<mbus::u32_id>(mbus::FLD_ERR_CODE);
        out = code == ERR_TIMEOUT ? std::string("served (timeout, as a silent address gives)")
                                  : "\"" + r.get<mbus::string_id>(mbus::FLD_ERR_TEXT) + "\"";
      }
      close(fd);
      char ms[32];
      snprintf(ms, sizeof ms, " in %.0f ms", msSince(start));
      return out + ms;
    };
    printf("attack 7: %u lookups that would wait a day each, from one unix connection\n", kFlood);
    std::vector<int> flooders;
    for (int round = 1; round <= 2; ++round) {
      const int fd = connectUnix(sock, true);
      flooders.push_back(fd);
      const auto start = Clock::now();
      sendAll(fd, flood);
      ReplyReader reader(fd);
      std::map<std::string, size_t> byCode;
      mbus::message r;
      while (reader.next(r, 20000) && r.get<mbus::u32_id>(mbus::FLD_SEQ) != kFlood + 1)
        ++byCode[replyKind(r)];
      printf("  connection %d: flood taken in %.0f ms, answered at once: %s; %s\n", round,
             msSince(start), tally(byCode).c_str(), held().c_str());
      printf("  another sender's lookup after connection %d's flood: %s\n", round,
             another().c_str());
    }
    const Percentiles p = prober.tripsWhile([] { return false; }, 1000ms);
    printTrips("while both floods are held", p);
    for (int fd : flooders) close(fd);
    const auto gone = Clock::now();
    testkit::waitUntil([&] { return held() == "in flight 0, transaction ids free 65000"; }, 30s,
                       10ms);
    printf("  both connections gone: %s after %.0f ms\n", held().c_str(), msSince(gone));
    printf("  another sender's lookup after the flooder went: %s\n", another().c_str());
  }

  service.stop(SIGTERM);

  // --- 5: descriptors run out (sonded with 256), a scrape waits.
  double backMs = -1;
  if (runs(5)) {
    const std::string sock5 = dir.file("s5.sock");
    const uint32_t at5 = addressOf(3);
    constexpr rlim_t kLimit = 256;
    testkit::Process small = testkit::Process::fork([&] {
      const rlimit limit{kLimit, kLimit};
      setrlimit(RLIMIT_NOFILE, &limit);
      return testkit::exec({sonded},
                           {{"SONDE_BUS", "unix:" + sock5}, {"SONDE_HTTP", text(at5) + ":0"}});
    });
    if (!small.waitForOutput("http: listening on ", 10s)) {
      fprintf(stderr, "hostile: the small sonded did not start:\n%s\n", small.output().c_str());
      return 2;
    }
    const std::string o = small.output();
    const uint16_t port5 =
        uint16_t(atoi(o.c_str() + o.find(':', o.find("listening on ") + 13) + 1));
    const int idle = connectFrom(addressOf(next++), at5, port5);
    std::vector<int> clients;
    for (rlim_t i = 0; i < kLimit + 16; ++i) {
      const int fd = connectUnix(sock5, false);
      if (fd < 0) break;
      clients.push_back(fd);
    }
    testkit::waitUntil([&] { return openFdsOf(small.pid()) >= kLimit; }, 10s, 50ms);
    Answer scrape;
    std::atomic<bool> answered{false};
    std::thread waiter([&] {
      scrape = http(addressOf(next), at5, port5, get("/metrics", ""), 30000);
      answered = true;
    });
    const long cpuBefore = cpuMsOf(small.pid());
    std::this_thread::sleep_for(window);
    const long cpu = cpuMsOf(small.pid()) - cpuBefore;
    const bool early = answered;
    for (int fd : clients) close(fd);
    const auto back = Clock::now();
    while (!answered && msSince(back) < 20000) std::this_thread::sleep_for(1ms);
    backMs = msSince(back);
    waiter.join();
    if (idle >= 0) close(idle);
    small.stop(SIGTERM);
    printf(
        "attack 5: sonded with %lu descriptors, all taken by bus clients for %d s while a "
        "scrape waits (an idle HTTP client connected)\n",
        (unsigned long)kLimit, seconds);
    printf("  sonded CPU while out of descriptors: %ld ms in %d s; scrape answered %s\n", cpu,
           seconds, early ? "before descriptors came back (?)" : "after");
    printf("  HTTP /metrics within %.0f ms after descriptors come back (status %d)\n", backMs,
           scrape.status);
  }

  // --- 4: peak memory of a sonded of its own for each variant.
  if (runs(4)) {
    const uint32_t silent = addressOf(6);
    uint16_t deafAt = 0;
    const uint32_t deafAddress = addressOf(7);
    const int deaf = deafListener(deafAddress, deafAt);
    struct Variant {
      const char* what;
      int clients;
      int perClient;
      std::function<mbus::message(uint32_t seq)> make;
    };
    // A probe whose message is 1 MiB, nearly all of it its send.
    const auto bigSend = [&](uint32_t seq) {
      mbus::message m = tcpProbe(seq, deafAddress, deafAt, 10000);
      m.insert<mbus::string_id>(FLD_EXPECT1, "NEVER COMES");
      m.insert<mbus::string_id>(FLD_SEND1,
                                std::string((size_t{1} << 20) - mbus::encodedSize(m) - 16, 's'));
      return m;
    };
    const Variant variants[] = {
        {"64 NetBIOS lookups, ~196,000 ignored fields each", 1, 64,
         [&](uint32_t seq) {
           mbus::message m = lookup(seq, silent, 10000);
           addIgnoredFields(m);
           return m;
         }},
        {"60 TCP probes, ~196,000 ignored fields each", 1, 60,
         [&](uint32_t seq) {
           mbus::message m = tcpProbe(seq, deafAddress, deafAt, 10000);
           m.insert<mbus::string_id>(FLD_EXPECT1, "NEVER COMES");
           addIgnoredFields(m);
           return m;
         }},
        {"400 TCP probes of a 1 MiB send to a peer that never reads, from 4 clients", 4, 100,
         bigSend},
        {"400 TCP probes of a 1 MiB send to a peer that never reads, from 16 clients", 16, 25,
         bigSend},
    };
    int n = 0;
    for (const Variant& v : variants) {
      const std::string sock4 = dir.file("s4-" + std::to_string(++n) + ".sock");
      testkit::Process fresh = testkit::Process::spawn({sonded}, {{"SONDE_BUS", "unix:" + sock4}});
      if (!testkit::waitForUnixSocket(sock4)) {
        fprintf(stderr, "hostile: sonded for attack 4 did not start:\n%s\n",
                fresh.output().c_str());
        return 2;
      }
      const long before = statusKbOf(fresh.pid(), "VmHWM:");
      std::vector<int> fds;
      std::vector<std::thread> senders;
      const auto start = Clock::now();
      size_t bytes = 0;
      std::mutex mu;
      for (int c = 0; c < v.clients; ++c) {
        fds.push_back(connectUnix(sock4, true));
        senders.emplace_back([&, fd = fds.back(), c] {
          for (int i = 0; i < v.perClient; ++i) {
            std::string frame;
            transport::appendFrame(v.make(uint32_t(c * v.perClient + i + 1)), frame);
            if (!sendAll(fd, frame)) break;
            std::lock_guard<std::mutex> lock(mu);
            bytes += frame.size();
          }
        });
      }
      for (auto& t : senders) t.join();
      const double sentMs = msSince(start);
      // What is refused is answered at once; what is taken holds on.
      std::this_thread::sleep_for(2000ms);
      std::map<std::string, size_t> byCode;
      for (int fd : fds) {
        ReplyReader reader(fd);
        mbus::message r;
        while (reader.next(r, 200)) ++byCode[replyKind(r)];
      }
      const long hwm = statusKbOf(fresh.pid(), "VmHWM:");
      const long rss = statusKbOf(fresh.pid(), "VmRSS:");
      for (int fd : fds) close(fd);
      fresh.stop(SIGTERM);
      printf("attack 4: %s: %.1f MiB sent in %.0f ms\n", v.what, double(bytes) / (1 << 20), sentMs);
      printf("  sonded VmHWM %.0f MB (%.0f MB at the start), VmRSS %.0f MB while held: %s\n",
             hwm / 1000.0 * 1.024, before / 1000.0 * 1.024, rss / 1000.0 * 1.024,
             hwm * 1024 <= 256L * 1000 * 1000 ? "met (<= 256 MB)" : "MISSED (> 256 MB)");
      printf("  answered while held: %s\n", tally(byCode).c_str());
    }
    if (deaf >= 0) close(deaf);
  }

  printf("\ntarget p99 <= 20 ms during each attack (floor p99 %.2f ms):\n", floor.p99);
  bool met = true;
  for (const Row& r : rows) {
    printf("  %-32s p50 %6.2f ms  p99 %6.2f ms  %s\n", r.attack.c_str(), r.trips.p50, r.trips.p99,
           r.trips.p99 <= 20 ? "met" : "MISSED");
    met = met && r.trips.p99 <= 20;
  }
  return met ? 0 : 1;
}
