// The HTTP library of sonded's endpoint against one alternative, serving
// the same fixed Prometheus text (about 200 bytes), each on one thread:
//   mhd     libmicrohttpd in external-epoll mode, as sonded runs it: every
//           request is suspended, then resumed from the loop's next pass and
//           answered, the way a /probe request waits for its probe;
//   evhttp  libevent's evhttp on its own event_base: every request is kept,
//           then answered from the loop's next pass (an active event).
// wrk drives each with the same connections for the same time; the program
// prints requests/s, p99 latency and server CPU per request for each, and
// the ratio mhd/evhttp.
//
// Why sonded keeps libmicrohttpd, besides these figures:
// - it runs inside our own epoll loop: it hands over one epoll descriptor
//   (MHD_DAEMON_INFO_EPOLL_FD) and a timeout, and does its work when told;
//   libevent's event_base wants to be the loop itself and does not hand out
//   its descriptor, so it would need a second loop beside ours;
// - holding a request open is explicit (suspend/resume) and a suspended
//   connection costs no polling; evhttp keeps a request until it is answered,
//   which does the same job;
// - TLS is built in (GnuTLS, certificate and key from memory); evhttp needs
//   a bufferevent callback and OpenSSL code of our own;
// - bounds: libmicrohttpd has a connection limit, a per-connection memory
//   pool (request line and headers), an idle timeout and per-IP limits;
//   evhttp of libevent 2.1 (Debian 12) has header and body size limits and a
//   timeout, but no connection limit (its header has no such setting).
//
// Usage: http_library_ab [--seconds S] [--rounds N] [--connections 64,200]
//                        [--threads T] [--address 127.x.y.z]
// (defaults: 4 s per run after a 1 s warm-up, 1 round, wrk -t2, 127.61.0.N);
// with several rounds it ends with the medians.
#include <arpa/inet.h>
#include <event2/buffer.h>
#include <event2/event.h>
#include <event2/http.h>
#include <event2/listener.h>
#include <microhttpd.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace {

constexpr char kBody[] =
    "# HELP probe_success Whether the probe succeeded (1) or not (0).\n"
    "# TYPE probe_success gauge\n"
    "probe_success 1\n"
    "# HELP probe_duration_seconds How long the probe took.\n"
    "# TYPE probe_duration_seconds gauge\n"
    "probe_duration_seconds 0.000412\n";
constexpr const char* kType = "text/plain; version=0.0.4; charset=utf-8";

[[noreturn]] void die(const std::string& why) {
  fprintf(stderr, "http_library_ab: %s\n", why.c_str());
  exit(2);
}

// ---- libmicrohttpd, external epoll, suspend then resume next pass ----

struct MhdServer {
  MHD_Daemon* daemon = nullptr;
  std::vector<MHD_Connection*> toResume;
};

MHD_Result mhdRequest(void* cls, MHD_Connection* c, const char*, const char*, const char*,
                      const char*, size_t* uploadSize, void** conCls) {
  auto* s = static_cast<MhdServer*>(cls);
  // 0: new request, 1: suspended, 2: resumed (answer now).
  auto state = reinterpret_cast<intptr_t>(*conCls);
  if (state == 0) {
    *conCls = reinterpret_cast<void*>(intptr_t(1));
    return MHD_YES;
  }
  if (*uploadSize) {
    *uploadSize = 0;
    return MHD_YES;
  }
  if (state == 1) {
    MHD_suspend_connection(c);
    s->toResume.push_back(c);
    *conCls = reinterpret_cast<void*>(intptr_t(2));
    return MHD_YES;
  }
  // As sonded answers: a copy of the body, and its content type.
  MHD_Response* r = MHD_create_response_from_buffer(sizeof kBody - 1, const_cast<char*>(kBody),
                                                    MHD_RESPMEM_MUST_COPY);
  if (!r) return MHD_NO;
  MHD_add_response_header(r, MHD_HTTP_HEADER_CONTENT_TYPE, kType);
  const MHD_Result ok = MHD_queue_response(c, 200, r);
  MHD_destroy_response(r);
  return ok;
}

void mhdCompleted(void*, MHD_Connection*, void** conCls, MHD_RequestTerminationCode) {
  *conCls = nullptr;
}

[[noreturn]] void serveMhd(const sockaddr_in& addr, int portPipe) {
  MhdServer s;
  sockaddr_in a = addr;
  // sonded's settings.
  s.daemon = MHD_start_daemon(
      MHD_USE_EPOLL | MHD_ALLOW_SUSPEND_RESUME, 0, nullptr, nullptr, &mhdRequest, &s,
      MHD_OPTION_SOCK_ADDR, &a, MHD_OPTION_CONNECTION_LIMIT, 1024u,
      MHD_OPTION_CONNECTION_MEMORY_LIMIT, size_t(4096), MHD_OPTION_CONNECTION_TIMEOUT, 10u,
      MHD_OPTION_NOTIFY_COMPLETED, &mhdCompleted, nullptr, MHD_OPTION_LISTEN_BACKLOG_SIZE, 1024u,
      MHD_OPTION_END);
  if (!s.daemon) die("libmicrohttpd did not start");
  const uint16_t port = MHD_get_daemon_info(s.daemon, MHD_DAEMON_INFO_BIND_PORT)->port;
  if (write(portPipe, &port, sizeof port) != sizeof port) die("port pipe");
  close(portPipe);
  // The loop: our own epoll set watching the library's one descriptor.
  const int ep = epoll_create1(EPOLL_CLOEXEC);
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.fd = MHD_get_daemon_info(s.daemon, MHD_DAEMON_INFO_EPOLL_FD)->epoll_fd;
  epoll_ctl(ep, EPOLL_CTL_ADD, ev.data.fd, &ev);
  bool runAgain = false;
  for (;;) {
    int timeout = -1;
    MHD_UNSIGNED_LONG_LONG ms = 0;
    if (runAgain) {
      timeout = 0;
    } else if (MHD_get_timeout(s.daemon, &ms) == MHD_YES) {
      timeout = int(std::min<MHD_UNSIGNED_LONG_LONG>(ms, 1000));
    }
    epoll_event got[16];
    (void)epoll_wait(ep, got, 16, timeout);
    runAgain = false;
    MHD_run(s.daemon);
    // Next pass: the "probes" are done; resume, and let the daemon answer.
    if (!s.toResume.empty()) {
      for (MHD_Connection* c : s.toResume) MHD_resume_connection(c);
      s.toResume.clear();
      runAgain = true;
    }
  }
}

// ---- libevent evhttp, answered from the next pass ----

struct EvServer {
  event_base* base = nullptr;
  event* next = nullptr;
  std::vector<evhttp_request*> held;
};

void evAnswerHeld(evutil_socket_t, short, void* arg) {
  auto* s = static_cast<EvServer*>(arg);
  std::vector<evhttp_request*> now;
  now.swap(s->held);
  for (evhttp_request* req : now) {
    evbuffer* out = evbuffer_new();
    evbuffer_add(out, kBody, sizeof kBody - 1);
    evhttp_add_header(evhttp_request_get_output_headers(req), "Content-Type", kType);
    evhttp_send_reply(req, 200, "OK", out);
    evbuffer_free(out);
  }
}

void evRequest(evhttp_request* req, void* arg) {
  auto* s = static_cast<EvServer*>(arg);
  if (s->held.empty()) event_active(s->next, EV_TIMEOUT, 0);
  s->held.push_back(req);
}

[[noreturn]] void serveEvhttp(const sockaddr_in& addr, int portPipe) {
  EvServer s;
  s.base = event_base_new();
  if (!s.base) die("event_base_new");
  s.next = event_new(s.base, -1, 0, &evAnswerHeld, &s);
  evhttp* http = evhttp_new(s.base);
  // The nearest to sonded's bounds that evhttp has.
  evhttp_set_max_headers_size(http, 4096);
  evhttp_set_max_body_size(http, 4096);
  evhttp_set_timeout(http, 10);
  evhttp_set_allowed_methods(http, EVHTTP_REQ_GET | EVHTTP_REQ_HEAD);
  evhttp_set_gencb(http, &evRequest, &s);
  char host[INET_ADDRSTRLEN];
  inet_ntop(AF_INET, &addr.sin_addr, host, sizeof host);
  evhttp_bound_socket* bound = evhttp_bind_socket_with_handle(http, host, 0);
  if (!bound) die("evhttp did not bind");
  sockaddr_in got{};
  socklen_t len = sizeof got;
  getsockname(evhttp_bound_socket_get_fd(bound), reinterpret_cast<sockaddr*>(&got), &len);
  const uint16_t port = ntohs(got.sin_port);
  if (write(portPipe, &port, sizeof port) != sizeof port) die("port pipe");
  close(portPipe);
  event_base_dispatch(s.base);
  _exit(0);
}

// ---- the driver ----

struct Server {
  pid_t pid = -1;
  uint16_t port = 0;
};

Server spawn(const std::string& kind, const sockaddr_in& addr) {
  int fds[2];
  if (pipe(fds) != 0) die("pipe");
  const pid_t pid = fork();
  if (pid < 0) die("fork");
  if (pid == 0) {
    close(fds[0]);
    if (kind == "mhd") serveMhd(addr, fds[1]);
    serveEvhttp(addr, fds[1]);
  }
  close(fds[1]);
  Server s;
  s.pid = pid;
  if (read(fds[0], &s.port, sizeof s.port) != sizeof s.port) die(kind + " server did not start");
  close(fds[0]);
  return s;
}

void stop(Server& s) {
  kill(s.pid, SIGKILL);
  waitpid(s.pid, nullptr, 0);
}

// User and system CPU of a process, in seconds.
double cpuSeconds(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  // Fields after the command name (in parentheses): state is field 3.
  std::istringstream in(stat.substr(stat.rfind(')') + 2));
  std::string field;
  unsigned long utime = 0, stime = 0;
  for (int i = 3; i <= 15 && in >> field; ++i) {
    if (i == 14) utime = std::stoul(field);
    if (i == 15) stime = std::stoul(field);
  }
  return double(utime + stime) / double(sysconf(_SC_CLK_TCK));
}

double toMs(const std::string& v) {
  double x = atof(v.c_str());
  if (v.find("us") != std::string::npos) return x / 1000;
  if (v.find("ms") != std::string::npos) return x;
  if (v.find('m') != std::string::npos) return x * 60000;
  return x * 1000;  // s
}

struct Figures {
  double rps = 0, p99Ms = 0, cpuUsPerRequest = 0;
  long requests = 0, errors = 0;
};

Figures drive(const Server& s, const std::string& address, int connections, int threads,
              int seconds) {
  const std::string url = "http://" + address + ":" + std::to_string(s.port) + "/probe";
  const std::string cmd = "wrk --latency -t" + std::to_string(std::min(threads, connections)) +
                          " -c" + std::to_string(connections) + " -d" + std::to_string(seconds) +
                          "s " + url + " 2>&1";
  const double cpu0 = cpuSeconds(s.pid);
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) die("wrk did not start");
  std::string out;
  char buf[4096];
  while (size_t n = fread(buf, 1, sizeof buf, p)) out.append(buf, n);
  if (pclose(p) != 0) die("wrk failed:\n" + out);
  const double cpu1 = cpuSeconds(s.pid);
  Figures f;
  std::istringstream in(out);
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream w(line);
    std::string a, b, c;
    w >> a >> b >> c;
    if (a == "99%") f.p99Ms = toMs(b);
    if (a == "Requests/sec:") f.rps = atof(b.c_str());
    if (b == "requests" && c == "in") f.requests = atol(a.c_str());
    if (a == "Non-2xx") f.errors += atol(line.substr(line.rfind(' ') + 1).c_str());
    if (a == "Socket" && b == "errors:") {
      // "Socket errors: connect N, read N, write N, timeout N"
      std::istringstream parts(line.substr(line.find(':') + 1));
      for (std::string part; std::getline(parts, part, ',');)
        f.errors += atol(part.c_str() + part.rfind(' ') + 1);
    }
  }
  if (f.requests == 0) die("no requests counted:\n" + out);
  f.cpuUsPerRequest = (cpu1 - cpu0) * 1e6 / double(f.requests);
  return f;
}

}  // namespace

int main(int argc, char** argv) {
  int seconds = 4;
  std::vector<int> connections = {64, 200};
  int threads = 2;
  int rounds = 1;
  std::string address = "127.61.0." + std::to_string(getpid() % 250 + 1);
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string k = argv[i], v = argv[i + 1];
    if (k == "--seconds") {
      seconds = atoi(v.c_str());
    } else if (k == "--rounds") {
      rounds = atoi(v.c_str());
    } else if (k == "--threads") {
      threads = atoi(v.c_str());
    } else if (k == "--address") {
      address = v;
    } else if (k == "--connections") {
      connections.clear();
      std::istringstream in(v);
      for (std::string c; std::getline(in, c, ',');) connections.push_back(atoi(c.c_str()));
    } else {
      die("unknown option " + k);
    }
  }
  if (seconds <= 0 || seconds > 60 || rounds < 1 || rounds > 20 || connections.empty())
    die("bad --seconds, --rounds or --connections");
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  if (inet_pton(AF_INET, address.c_str(), &addr.sin_addr) != 1) die("bad --address");
  if ((ntohl(addr.sin_addr.s_addr) >> 24) != 127) die("--address must be on loopback");

  const char* kinds[2] = {"mhd", "evhttp"};
  // Per connection count and library, one entry per round.
  std::vector<std::vector<Figures>> all(connections.size() * 2);
  for (int round = 1; round <= rounds; ++round) {
    printf("round %d\n%-7s %5s %12s %9s %14s %7s\n", round, "library", "conns", "requests/s",
           "p99 ms", "CPU us/request", "errors");
    for (size_t ci = 0; ci < connections.size(); ++ci) {
      for (int k = 0; k < 2; ++k) {
        Server s = spawn(kinds[k], addr);
        // A short warm-up, not counted.
        drive(s, address, connections[ci], threads, 1);
        const Figures f = drive(s, address, connections[ci], threads, seconds);
        stop(s);
        all[ci * 2 + k].push_back(f);
        printf("%-7s %5d %12.0f %9.2f %14.1f %7ld\n", kinds[k], connections[ci], f.rps, f.p99Ms,
               f.cpuUsPerRequest, f.errors);
        fflush(stdout);
      }
    }
  }
  auto median = [](std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
  };
  printf("medians of %d rounds\n", rounds);
  for (size_t ci = 0; ci < connections.size(); ++ci) {
    double rps[2], p99[2], cpu[2];
    for (int k = 0; k < 2; ++k) {
      std::vector<double> a, b, c;
      for (const Figures& f : all[ci * 2 + k]) {
        a.push_back(f.rps);
        b.push_back(f.p99Ms);
        c.push_back(f.cpuUsPerRequest);
      }
      rps[k] = median(a);
      p99[k] = median(b);
      cpu[k] = median(c);
      printf("%-7s %5d %12.0f %9.2f %14.1f\n", kinds[k], connections[ci], rps[k], p99[k], cpu[k]);
    }
    printf("ratio mhd/evhttp at %d: requests/s %.2f, p99 %.2f, CPU/request %.2f\n", connections[ci],
           rps[0] / rps[1], p99[0] / p99[1], cpu[0] / cpu[1]);
  }
  return 0;
}
