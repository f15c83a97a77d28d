// TLS probe benchmark: a TLS handshake plus one send/expect ("GET /" over
// TLS, expect "^HTTP/1.1 200") against nginx on loopback, PROBES times with
// IN_FLIGHT at once, by sonde's service in-process (the in-process client,
// the inbound road, TcpProbe) and by a floor: a bare epoll client on
// OpenSSL doing the same non-blocking handshakes, the same verification
// (the test authority, the host name) and the same exchange, at the same
// concurrency. Each round runs both back to back; the ratios of the rounds
// and their median are printed (throughput, and client CPU per probe).
//
// Memory per TLS probe in flight, measured first in a forked child that has
// run nothing yet: IN_FLIGHT probes held after their handshake and exchange
// (HTTP/1.1 keep-alive, a pattern that never matches), resident size less
// that with one probe in flight, per probe; and OpenSSL's own live bytes
// (counted through CRYPTO_set_mem_functions) per probe, the part of it that
// is OpenSSL's.
//
// nginx listens on ADDRESSES loopback addresses, so the connections the
// client closes (TIME_WAIT) spread over many 4-tuples.
//
// Usage: tls_probe [--probes N] [--in-flight N] [--rounds N] [--addresses N]
#include <arpa/inet.h>
#include <malloc.h>
#include <netinet/in.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "mbus/reserved.hpp"
#include "probe/receive_budget.hpp"
#include "protocol/fields.hpp"
#include "service/probe_looper.hpp"
#include "testkit/process.hpp"
#include "testkit/temp_dir.hpp"
#include "testkit/wait.hpp"
#include "transport/client.hpp"

namespace {

// OpenSSL's live heap bytes, counted by size headers on its allocations.
std::atomic<int64_t> sslBytes{0};
constexpr size_t kHeader = 16;

void* countedMalloc(size_t n, const char*, int) {
  auto* p = static_cast<char*>(std::malloc(n + kHeader));
  if (!p) return nullptr;
  std::memcpy(p, &n, sizeof n);
  sslBytes += static_cast<int64_t>(n);
  return p + kHeader;
}
void countedFree(void* q, const char*, int) {
  if (!q) return;
  char* p = static_cast<char*>(q) - kHeader;
  size_t n;
  std::memcpy(&n, p, sizeof n);
  sslBytes -= static_cast<int64_t>(n);
  std::free(p);
}
void* countedRealloc(void* q, size_t n, const char* f, int l) {
  if (!q) return countedMalloc(n, f, l);
  char* p = static_cast<char*>(q) - kHeader;
  size_t old;
  std::memcpy(&old, p, sizeof old);
  auto* r = static_cast<char*>(std::realloc(p, n + kHeader));
  if (!r) return nullptr;
  std::memcpy(r, &n, sizeof n);
  sslBytes += static_cast<int64_t>(n) - static_cast<int64_t>(old);
  return r + kHeader;
}

uint64_t nowUs() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return uint64_t(ts.tv_sec) * 1000000 + uint64_t(ts.tv_nsec) / 1000;
}

double cpuSeconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return u.ru_utime.tv_sec + u.ru_stime.tv_sec + (u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

long rssKiB() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
  return 0;
}

struct Setup {
  uint32_t firstHost;  // host order
  int addresses;
  uint16_t port;
  std::string caFile, caPem;
  std::string name = "bench.test";
};

constexpr std::string_view kRequestClose = "GET / HTTP/1.0\r\n\r\n";
constexpr std::string_view kRequestKeep = "GET / HTTP/1.1\r\nHost: bench.test\r\n\r\n";

struct Result {
  int ok = 0;
  double seconds = 0, cpu = 0;
};

// The floor: one epoll loop, OpenSSL on each socket, nothing else.
Result runFloor(const Setup& s, int total, int inFlightMax, int timeoutMs) {
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
  SSL_CTX_load_verify_file(ctx, s.caFile.c_str());
  enum class Phase { Connecting, Handshake, Reading };
  struct Conn {
    bool active = false;
    Phase phase = Phase::Connecting;
    SSL* ssl = nullptr;
    uint64_t startUs = 0;
    std::string got;
  };
  std::vector<Conn> conns;
  const int epfd = epoll_create1(EPOLL_CLOEXEC);
  int started = 0, finished = 0, ok = 0, inFlight = 0;
  auto end = [&](int fd, bool success) {
    Conn& c = conns[fd];
    SSL_free(c.ssl);
    c.ssl = nullptr;
    close(fd);
    c.active = false;
    ++finished;
    --inFlight;
    if (success) ++ok;
  };
  auto setEvents = [&](int fd, uint32_t events) {
    epoll_event ev{};
    ev.events = events;
    ev.data.fd = fd;
    epoll_ctl(epfd, EPOLL_CTL_MOD, fd, &ev);
  };
  // Drives a connection as far as it goes; false when it ended.
  auto drive = [&](int fd) {
    Conn& c = conns[fd];
    if (c.phase == Phase::Handshake) {
      const int r = SSL_do_handshake(c.ssl);
      if (r != 1) {
        const int e = SSL_get_error(c.ssl, r);
        if (e == SSL_ERROR_WANT_READ) return setEvents(fd, EPOLLIN);
        if (e == SSL_ERROR_WANT_WRITE) return setEvents(fd, EPOLLOUT);
        ERR_clear_error();
        return end(fd, false);
      }
      if (SSL_write(c.ssl, kRequestClose.data(), int(kRequestClose.size())) <= 0) {
        ERR_clear_error();
        return end(fd, false);
      }
      c.phase = Phase::Reading;
      setEvents(fd, EPOLLIN);
    }
    char buf[8192];
    for (;;) {
      const int n = SSL_read(c.ssl, buf, sizeof buf);
      if (n > 0) {
        c.got.append(buf, size_t(n));
        if (c.got.find("HTTP/1.1 200") != std::string::npos) return end(fd, true);
        continue;
      }
      const int e = SSL_get_error(c.ssl, n);
      if (e == SSL_ERROR_WANT_READ) return;
      ERR_clear_error();
      return end(fd, false);
    }
  };
  auto launch = [&] {
    const int i = started++;
    ++inFlight;
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) {
      perror("tls_probe: socket");
      exit(1);
    }
    if (size_t(fd) >= conns.size()) conns.resize(fd + 1);
    Conn& c = conns[fd];
    c = Conn{};
    c.active = true;
    c.startUs = nowUs();
    c.ssl = SSL_new(ctx);
    SSL_set_fd(c.ssl, fd);
    SSL_set_tlsext_host_name(c.ssl, s.name.c_str());
    SSL_set1_host(c.ssl, s.name.c_str());
    SSL_set_connect_state(c.ssl);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(s.firstHost + i % s.addresses);
    sa.sin_port = htons(s.port);
    if (connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) < 0 && errno != EINPROGRESS)
      return end(fd, false);
    epoll_event ev{};
    ev.events = EPOLLOUT;
    ev.data.fd = fd;
    epoll_ctl(epfd, EPOLL_CTL_ADD, fd, &ev);
  };
  const double cpu0 = cpuSeconds();
  const uint64_t t0 = nowUs();
  uint64_t nextSweep = t0 + 100000;
  while (started < total && inFlight < inFlightMax) launch();
  epoll_event events[1024];
  while (finished < total) {
    const int n = epoll_wait(epfd, events, 1024, 100);
    if (const uint64_t now = nowUs(); now >= nextSweep) {
      nextSweep = now + 100000;
      for (size_t fd = 0; fd < conns.size(); ++fd)
        if (conns[fd].active && now - conns[fd].startUs > uint64_t(timeoutMs) * 1000)
          end(int(fd), false);
    }
    for (int k = 0; k < n; ++k) {
      const int fd = events[k].data.fd;
      Conn& c = conns[fd];
      if (!c.active) continue;
      if (c.phase == Phase::Connecting) {
        int err = 0;
        socklen_t len = sizeof err;
        getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len);
        if (err) {
          end(fd, false);
          continue;
        }
        c.phase = Phase::Handshake;
      }
      drive(fd);
    }
    while (started < total && inFlight < inFlightMax) launch();
  }
  Result r{ok, (nowUs() - t0) / 1e6, cpuSeconds() - cpu0};
  close(epfd);
  SSL_CTX_free(ctx);
  return r;
}

mbus::message probeMessage(const Setup& s, int i, std::string_view request, std::string_view expect,
                           uint32_t timeoutMs) {
  mbus::message m;
  m.insert<mbus::u32_id>(FLD_CMD, CMD_TCP_PROBE);
  m.insert<mbus::be32_id>(FLD_ADDRESS, htonl(s.firstHost + i % s.addresses));
  m.insert<mbus::u32_id>(FLD_PORT, s.port);
  m.insert<mbus::u32_id>(FLD_TIMEOUT, timeoutMs);
  m.insert<mbus::bool_id>(FLD_TLS, true);
  m.insert<mbus::string_id>(FLD_SERVER_NAME, s.name);
  m.insert<mbus::string_id>(FLD_CA_PEM, s.caPem);
  m.insert<mbus::string_id>(FLD_SEND1, std::string(request));
  m.insert<mbus::string_id>(FLD_EXPECT1, std::string(expect));
  return m;
}

// sonde's service in this process, fed by the in-process client.
struct Service {
  Service() {
    prepareService(looper);
    looper.serveInProcess();
    client = transport::inProcessClient(looper);
  }
  ProbeLooper looper;
  std::unique_ptr<transport::Client> client;
};

Result runSonde(Service& svc, const Setup& s, int total, int inFlightMax, int timeoutMs) {
  int started = 0, finished = 0, ok = 0;
  const double cpu0 = cpuSeconds();
  const uint64_t t0 = nowUs();
  while (finished < total) {
    while (started < total && started - finished < inFlightMax) {
      svc.client->send(probeMessage(s, started++, kRequestClose, "^HTTP/1.1 200", timeoutMs),
                       [&](mbus::message&& r) {
                         ++finished;
                         if (r.get<mbus::u32_id>(mbus::FLD_STATUS, 99) == mbus::STATUS_OK) ++ok;
                       });
    }
    svc.looper.runOnce(100);
  }
  return {ok, (nowUs() - t0) / 1e6, cpuSeconds() - cpu0};
}

// In a process that has run nothing yet: resident, heap and OpenSSL bytes
// per probe held in flight after its handshake.
void measureMemory(const Setup& s, int inFlight) {
  Service svc;
  int replies = 0;
  // Holds n more probes and runs the loop until every answer has come: the
  // bytes the probes keep for matching (the receive budget) stop growing.
  size_t each = 0;
  auto hold = [&](int n, int from) {
    for (int i = 0; i < n; ++i)
      svc.client->send(probeMessage(s, from + i, kRequestKeep, "^never", 60000),
                       [&](mbus::message&&) { ++replies; });
    const uint64_t limit = nowUs() + 30000000;
    do svc.looper.runOnce(50);
    while (nowUs() < limit &&
           theReceiveBudget().used() < size_t(from + n) * std::max<size_t>(each, 1));
  };
  hold(1, 0);
  // What one answered probe keeps; the others are waited for until they
  // keep as much (or 30 s pass).
  each = theReceiveBudget().used();
  const long rss1 = rssKiB();
  const size_t heap1 = mallinfo2().uordblks;
  const int64_t ssl1 = sslBytes.load();
  hold(inFlight - 1, 1);
  const long rssN = rssKiB();
  const size_t heapN = mallinfo2().uordblks;
  const int64_t sslN = sslBytes.load();
  const double n = inFlight - 1;
  printf(
      "memory: %d TLS probes in flight (handshake done, answer kept, waiting): resident %ld "
      "KiB, with 1: %ld KiB; %d ended early, %zu with their answer\n",
      inFlight, rssN, rss1, replies, theReceiveBudget().used() / std::max<size_t>(each, 1));
  printf(
      "memory: per TLS probe in flight %.1f KiB resident (target <= 48 KiB); heap in use %.1f "
      "KiB, of which OpenSSL's %.1f KiB\n",
      double(rssN - rss1) / n, double(heapN - heap1) / 1024.0 / n,
      double(sslN - ssl1) / 1024.0 / n);
  fflush(stdout);
  svc.looper.inFlight().cancelAll();
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[(v.size() - 1) / 2];
}

}  // namespace

int main(int argc, char** argv) {
  // Before OpenSSL allocates anything.
  if (!CRYPTO_set_mem_functions(countedMalloc, countedRealloc, countedFree))
    fprintf(stderr, "tls_probe: OpenSSL's bytes cannot be counted\n");
  int probes = 10000, inFlight = 1024, rounds = 3, addresses = 32;
  std::string only;  // floor or sonde: that side alone, for a profile
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string_view a = argv[i];
    const int v = std::atoi(argv[i + 1]);
    if (a == "--probes")
      probes = v;
    else if (a == "--in-flight")
      inFlight = v;
    else if (a == "--rounds")
      rounds = v;
    else if (a == "--addresses")
      addresses = v;
    else if (a == "--only")
      only = argv[i + 1];
    else {
      fprintf(stderr,
              "usage: tls_probe [--probes N] [--in-flight N] [--rounds N] [--addresses N]\n");
      return 2;
    }
  }
  signal(SIGPIPE, SIG_IGN);
  rlimit nofile{};
  getrlimit(RLIMIT_NOFILE, &nofile);
  nofile.rlim_cur = nofile.rlim_max;
  setrlimit(RLIMIT_NOFILE, &nofile);

  testkit::TempDir dir("sonde-tlsbench");
  auto openssl = [&](std::vector<std::string> args) {
    args.insert(args.begin(), "openssl");
    const auto r = testkit::run(args);
    if (r.exitStatus != 0) {
      fprintf(stderr, "tls_probe: openssl failed: %s\n", r.err.c_str());
      exit(2);
    }
  };
  const std::string d = dir.path();
  openssl({"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
           "-keyout", d + "/ca.key", "-out", d + "/ca.pem", "-days", "30", "-subj",
           "/CN=bench CA"});
  openssl({"req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-keyout",
           d + "/leaf.key", "-out", d + "/leaf.csr", "-subj", "/CN=bench.test"});
  std::ofstream(d + "/ext") << "subjectAltName=DNS:bench.test\n";
  openssl({"x509", "-req", "-in", d + "/leaf.csr", "-CA", d + "/ca.pem", "-CAkey", d + "/ca.key",
           "-CAcreateserial", "-days", "30", "-extfile", d + "/ext", "-out", d + "/leaf.pem"});

  Setup s;
  s.firstHost = (127u << 24) | (93u << 16) | (uint32_t(getpid() % 250 + 1) << 8) | 1u;
  s.addresses = addresses;
  s.port = 8443;
  s.caFile = d + "/ca.pem";
  s.caPem = testkit::fileContents(s.caFile);
  {
    std::ofstream conf(d + "/nginx.conf");
    conf << "daemon off;\nworker_processes 1;\nworker_rlimit_nofile 65536;\npid " << d
         << "/nginx.pid;\nerror_log " << d << "/error.log;\nevents { worker_connections 16384; }\n"
         << "http {\n  access_log off;\n  client_body_temp_path " << d << "/body;\n"
         << "  proxy_temp_path " << d << "/proxy;\n  fastcgi_temp_path " << d << "/fastcgi;\n"
         << "  uwsgi_temp_path " << d << "/uwsgi;\n  scgi_temp_path " << d << "/scgi;\n"
         << "  server {\n";
    for (int i = 0; i < addresses; ++i) {
      in_addr a{htonl(s.firstHost + i)};
      conf << "    listen " << inet_ntoa(a) << ":" << s.port << " ssl;\n";
    }
    conf << "    ssl_certificate " << d << "/leaf.pem;\n    ssl_certificate_key " << d
         << "/leaf.key;\n    keepalive_timeout 60s;\n"
         << "    location / { return 200 \"sonde\\n\"; }\n  }\n}\n";
  }
  testkit::Process nginx = testkit::Process::spawn(
      {"/usr/sbin/nginx", "-p", d, "-c", d + "/nginx.conf", "-e", d + "/error.log"});
  for (int i = 0; i < addresses; ++i)
    if (!testkit::waitForTcp(htonl(s.firstHost + i), s.port)) {
      fprintf(stderr, "tls_probe: nginx did not start: %s\n",
              testkit::fileContents(d + "/error.log").c_str());
      return 2;
    }
  in_addr first{htonl(s.firstHost)};
  printf("nginx (1 worker) on %s-%d:%d; %d probes, %d in flight, %d rounds\n", inet_ntoa(first),
         addresses, s.port, probes, inFlight, rounds);
  fflush(stdout);

  if (!only.empty()) {
    // One side alone, for a profiler: no memory run, no ratio.
    Service svc;
    const Result r = only == "floor" ? runFloor(s, probes, inFlight, 10000)
                                     : runSonde(svc, s, probes, inFlight, 10000);
    printf("%s ok %d in %.2f s, %.0f us CPU each\n", only.c_str(), r.ok, r.seconds,
           r.cpu / probes * 1e6);
    return 0;
  }
  // Memory first, in a child that has run nothing before.
  if (const pid_t child = fork(); child == 0) {
    measureMemory(s, inFlight);
    _exit(0);
  } else {
    int status = 0;
    waitpid(child, &status, 0);
  }

  Service svc;
  std::vector<double> rateRatios, cpuRatios;
  const int timeoutMs = 10000;
  for (int r = 1; r <= rounds; ++r) {
    const Result f = runFloor(s, probes, inFlight, timeoutMs);
    const Result o = runSonde(svc, s, probes, inFlight, timeoutMs);
    printf(
        "  round %d floor ok %d in %.2f s (%.0f probes/s, %.0f us CPU each); sonde ok %d in "
        "%.2f s (%.0f probes/s, %.0f us CPU each)\n",
        r, f.ok, f.seconds, probes / f.seconds, f.cpu / probes * 1e6, o.ok, o.seconds,
        probes / o.seconds, o.cpu / probes * 1e6);
    fflush(stdout);
    if (f.ok < probes * 99 / 100 || o.ok < probes * 99 / 100) {
      fprintf(stderr, "tls_probe: too many probes failed; nginx: %s\n",
              testkit::fileContents(d + "/error.log").substr(0, 2000).c_str());
      return 1;
    }
    rateRatios.push_back(f.seconds / o.seconds);
    cpuRatios.push_back(f.cpu / o.cpu);
  }
  std::string each;
  for (double v : rateRatios) each += " " + std::to_string(v).substr(0, 4);
  printf("tls: throughput ratio sonde/floor of each round:%s; median %.2f (target >= 0.80)\n",
         each.c_str(), median(rateRatios));
  each.clear();
  for (double v : cpuRatios) each += " " + std::to_string(v).substr(0, 4);
  printf("tls: CPU ratio floor/sonde per probe of each round:%s; median %.2f\n", each.c_str(),
         median(cpuRatios));
  nginx.stop(SIGTERM);
  return 0;
}
