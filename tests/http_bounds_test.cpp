// The HTTP road against hostile clients, each fault shown with the hostile
// input itself: raw sockets from addresses of our own in 127.0.0.0/8, a
// server in this process (or sonded itself, when the process's descriptors
// must run out), and a silent TCP peer for probes that never end.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <sstream>
#include <thread>

#include "exporter/http_server.hpp"
#include "service/probe_looper.hpp"
#include "support/fake_tcp_server.hpp"
#include "support/harness.hpp"
#include "support/http_client.hpp"
#include "support/http_fixture.hpp"
#include "support/ip_addr.hpp"
#include "support/loopback.hpp"
#include "testkit/process.hpp"
#include "testkit/temp_dir.hpp"
#include "testkit/wait.hpp"

using namespace std::chrono_literals;
using testing_support::HttpAnswer;
using Clock = std::chrono::steady_clock;

namespace {

constexpr const char* kModules = R"(modules:
  silent:
    prober: tcp
    timeout: 30s
    steps:
      - send: "PING\r\n"
        expect: "\\+PONG"
  silent3s:
    prober: tcp
    timeout: 3s
    steps:
      - send: "PING\r\n"
        expect: "\\+PONG"
)";

std::string request(const std::string& target, const std::string& headers = "") {
  return "GET " + target + " HTTP/1.1\r\nHost: sonde\r\nConnection: close\r\n" + headers + "\r\n";
}

int count(const std::string& text, const std::string& what) {
  int n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

class HttpBounds : public testing_support::InProcessHttp {
 protected:
  HttpBounds() : InProcessHttp("sonde-http-bounds") {}
  void SetUp() override {
    InProcessHttp::SetUp();
    std::ofstream(dir.file("modules.yml")) << kModules;
  }
  void TearDown() override {
    for (int fd : held)
      if (fd >= 0) close(fd);
  }

  void start(exporter::HttpOptions options = {}) {
    options.modulesPath = dir.file("modules.yml");
    startServer(options);
  }

  HttpAnswer exchange(const std::string& raw, uint32_t from = 0) {
    return onThread([&] { return testing_support::httpExchangeFrom(from, address, port, raw); });
  }
  // A connection from source that sends what it is given and then waits.
  int hold(uint32_t source, const std::string& bytes = "") {
    const int fd = testing_support::connectFrom(source, address, port);
    EXPECT_GE(fd, 0);
    if (fd >= 0 && !bytes.empty()) {
      EXPECT_EQ(send(fd, bytes.data(), bytes.size(), 0), ssize_t(bytes.size()));
    }
    held.push_back(fd);
    return fd;
  }
  std::string probeQuery(const std::string& module = "silent") const {
    return "/probe?module=" + module +
           "&debug=true&target=" + support::IPAddr{peer.address()}.str() + ":" +
           std::to_string(peer.port());
  }

  std::vector<int> held;
  // Takes a probe's connection and never answers.
  testing_support::FakeTcpServer peer{[](testing_support::PeerConnection& c) { c.drain(60000); }};
};

// Framing a proxy in front could read another way than we do: two
// Content-Length values, or one beside Transfer-Encoding. Each gets 400 and
// the end of the connection, so the bytes after it are never read as a
// request of their own.
TEST_F(HttpBounds, AmbiguousFramingGets400AndNothingSmuggled) {
  start();
  const struct {
    const char* shape;
    std::string raw;
    const char* line;
  } cases[] = {
      {"two lengths",
       "POST /-/reload HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\nContent-Length: 41\r\n\r\n"
       "abcGET /metrics HTTP/1.1\r\nHost: x\r\n\r\n",
       "more than one Content-Length header\n"},
      {"length and chunks",
       "POST /-/reload HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\nTransfer-Encoding: "
       "chunked\r\n\r\n0\r\n\r\nGET /metrics HTTP/1.1\r\nHost: x\r\n\r\n",
       "both Content-Length and Transfer-Encoding\n"},
  };
  for (const auto& c : cases) {
    const HttpAnswer a = exchange(c.raw);
    EXPECT_EQ(a.status, 400) << c.shape;
    EXPECT_EQ(a.body, c.line) << c.shape;
    EXPECT_NE(a.headers.find("Connection: close"), std::string::npos) << c.shape << a.headers;
    EXPECT_EQ(count(a.headers + a.body, "HTTP/1.1 "), 1) << c.shape << ": a second answer\n"
                                                         << a.headers << a.body;
  }
}

// A client sending its head a byte at a time is never idle long enough for
// the idle timeout, but its whole request must come within requestSeconds.
TEST_F(HttpBounds, TricklingClientIsCutOffAtItsDeadline) {
  exporter::HttpOptions options;
  options.requestSeconds = 1;
  start(options);
  const int fd = hold(0, "GET /metrics HTTP/1.1\r\n");
  auto trickle = std::async(std::launch::async, [fd] {
    const auto begin = Clock::now();
    while (Clock::now() - begin < 5s) {
      if (send(fd, "X", 1, MSG_NOSIGNAL) != 1) break;
      pollfd p{fd, POLLIN, 0};
      if (poll(&p, 1, 200) > 0) {
        char c;
        if (recv(fd, &c, 1, MSG_DONTWAIT) <= 0) break;
      }
    }
    return Clock::now() - begin;
  });
  EXPECT_EQ(exchange(request("/metrics")).status, 200);
  testing_support::runUntil(
      looper, [&] { return trickle.wait_for(0s) == std::future_status::ready; }, 10s);
  EXPECT_LT(trickle.get(), 3s) << "the trickling client was never cut off";
  EXPECT_EQ(exchange(request("/metrics")).status, 200);
}

// Connections past the limit in all, or past the limit of their address,
// are answered 503 at once instead of waiting in the backlog; another
// address's request is still served.
TEST_F(HttpBounds, ConnectionsPastTheLimitsGet503) {
  const uint32_t a = testing_support::uniqueLoopback(), b = testing_support::uniqueLoopback(),
                 c = testing_support::uniqueLoopback(), d = testing_support::uniqueLoopback();
  const struct {
    std::vector<uint32_t> idle;
    uint32_t from;
    int status;
    const char* body;
  } cases[] = {
      {{a, a}, a, 503, "too many connections from your address, try again later\n"},
      {{a, a}, b, 200, nullptr},
      {{a, b, c}, d, 503, "too many connections, try again later\n"},
  };
  for (const auto& k : cases) {
    exporter::HttpOptions options;
    options.connectionLimit = 3;
    options.perAddressLimit = 2;
    start(options);
    for (uint32_t from : k.idle) hold(from);
    ASSERT_TRUE(testing_support::runUntil(
        looper, [&] { return server->connections() == k.idle.size(); }, 5s));
    const auto begin = Clock::now();
    const HttpAnswer answer = exchange(request("/metrics"), k.from);
    EXPECT_EQ(answer.status, k.status) << support::IPAddr{k.from}.str();
    if (k.body) {
      EXPECT_EQ(answer.body, k.body);
    }
    EXPECT_LT(Clock::now() - begin, 2s);
    for (int& fd : held) close(std::exchange(fd, -1));
  }
}

// A held /probe whose client goes away gives up its connection within a
// sweep or two; its probe runs on to its own end, and such probes count
// against the limit, so connecting and leaving cannot pile them up.
TEST_F(HttpBounds, HeldProbeOfAClientThatLeftIsReleased) {
  exporter::HttpOptions options;
  options.connectionLimit = 3;
  options.perAddressLimit = 3;
  start(options);
  for (int i = 0; i < 3; ++i) hold(0, request(probeQuery("silent3s")));
  ASSERT_TRUE(testing_support::runUntil(
      looper, [&] { return server->probesWaiting() == 3; }, 5s));
  for (int& fd : held) close(std::exchange(fd, -1));
  const auto closed = Clock::now();
  EXPECT_TRUE(testing_support::runUntil(
      looper, [&] { return server->probesWaiting() == 0 && server->connections() == 0; }, 5s));
  EXPECT_LT(Clock::now() - closed, 2s);
  // Let go before their probes ended.
  EXPECT_EQ(server->probesRunning(), 3u);
  const HttpAnswer more = exchange(request(probeQuery()));
  EXPECT_EQ(more.status, 503);
  EXPECT_EQ(more.body, "too many probes running, try again later\n");
  // Their replies, when they come, are dropped.
  EXPECT_TRUE(testing_support::runUntil(
      looper, [&] { return server->probesRunning() == 0; }, 5s));
}

// sonded stopped (SIGTERM) with 40 /probe held: every one gets its answer
// ("service stopping" once the grace is over) before the process exits,
// and a /probe that comes after the signal is refused at once.
TEST(HttpStop, SigtermAnswersEveryHeldProbeBeforeExit) {
  testkit::TempDir dir("sonde-http-stop");
  std::ofstream(dir.file("modules.yml")) << kModules;
  testing_support::FakeTcpServer peer{[](testing_support::PeerConnection& c) { c.drain(60000); }};
  const uint32_t address = testing_support::uniqueLoopback();
  auto started = testing_support::startSondedWithHttp(dir, address);
  testkit::Process& sonded = started.process;
  const uint16_t port = started.port;
  ASSERT_NE(port, 0) << sonded.output();
  const std::string query =
      "/probe?module=silent&debug=true&target=" + support::IPAddr{peer.address()}.str() + ":" +
      std::to_string(peer.port());
  constexpr int kHeld = 40;
  std::vector<std::future<HttpAnswer>> answers;
  for (int i = 0; i < kHeld; ++i)
    answers.push_back(std::async(std::launch::async, [&] {
      return testing_support::httpExchange(address, port, request(query), 20000);
    }));
  ASSERT_TRUE(testkit::waitUntil(
      [&] {
        return testing_support::httpGet(address, port, "/metrics")
                   .body.find("\nsonde_http_probes_waiting 40\n") != std::string::npos;
      },
      10s, 50ms));
  kill(sonded.pid(), SIGTERM);
  std::this_thread::sleep_for(300ms);
  const HttpAnswer refused = testing_support::httpExchange(address, port, request(query), 5000);
  EXPECT_EQ(sonded.wait(15s), 0) << sonded.output();
  // Written before the exit: no answer is still to come.
  int stopping = 0;
  for (auto& f : answers) {
    ASSERT_EQ(f.wait_for(1s), std::future_status::ready);
    const HttpAnswer a = f.get();
    EXPECT_EQ(a.status, 200);
    stopping += a.body.find("result: error: service stopping") != std::string::npos;
  }
  EXPECT_EQ(stopping, kHeld);
  EXPECT_EQ(refused.status, 503);
  EXPECT_EQ(refused.body, "service stopping\n");
}

// sonded whose descriptors run out (bus clients take them all), with and
// without an idle HTTP client: accepting pauses instead of spinning, and
// a scrape that waited in the backlog is answered once descriptors are back.
TEST(HttpDescriptors, ListenerPausesThenComesBack) {
  for (const bool idleClient : {false, true}) {
    SCOPED_TRACE(idleClient ? "with an idle HTTP client" : "no HTTP client");
    testkit::TempDir dir("sonde-http-fds");
    const std::string sock = dir.file("s.sock");
    const uint32_t address = testing_support::uniqueLoopback();
    constexpr rlim_t kFds = 64;
    testkit::Process sonded = testkit::Process::fork([&] {
      const rlimit limit{kFds, kFds};
      setrlimit(RLIMIT_NOFILE, &limit);
      return testkit::exec(
          {SONDE_BIN_DIR "/sonded"},
          {{"SONDE_BUS", "unix:" + sock}, {"SONDE_HTTP", support::IPAddr{address}.str() + ":0"}});
    });
    ASSERT_TRUE(sonded.waitForOutput("http: listening on ", 10s)) << sonded.output();
    const std::string out = sonded.output();
    const size_t colon = out.find(':', out.find("http: listening on ") + 19);
    const uint16_t port = uint16_t(std::stoi(out.substr(colon + 1)));
    int idle = -1;
    if (idleClient) idle = testing_support::connectFrom(0, address, port);
    // Bus clients until sonded has no descriptor left; the first one waits
    // for the bus (a probe connection that comes and goes would hand a
    // descriptor back at a time of its own).
    std::vector<int> clients;
    const auto busClient = [&] {
      const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_un a{};
      a.sun_family = AF_UNIX;
      strncpy(a.sun_path, sock.c_str(), sizeof a.sun_path - 1);
      if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) return fd;
      close(fd);
      return -1;
    };
    ASSERT_TRUE(testkit::waitUntil(
        [&] {
          const int fd = busClient();
          if (fd >= 0) clients.push_back(fd);
          return fd >= 0;
        },
        10s));
    const auto openFds = [&] {
      long n = 0;
      for (const auto& e :
           std::filesystem::directory_iterator("/proc/" + std::to_string(sonded.pid()) + "/fd"))
        n += e.exists() ? 1 : 0;
      return n;
    };
    for (rlim_t i = 0; i < kFds + 8; ++i) {
      const int fd = busClient();
      if (fd < 0) break;
      clients.push_back(fd);
    }
    ASSERT_TRUE(testkit::waitUntil([&] { return openFds() >= long(kFds); }, 5s)) << openFds();
    // A scrape now waits in the backlog; sonded must not spin meanwhile.
    const auto cpuMs = [&] {
      std::ifstream in("/proc/" + std::to_string(sonded.pid()) + "/stat");
      std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      std::istringstream fields(stat.substr(stat.rfind(')') + 2));
      std::string f;
      long ticks = 0;
      for (int i = 3; i <= 15 && fields >> f; ++i)
        if (i == 14 || i == 15) ticks += std::stol(f);
      return ticks * 1000 / sysconf(_SC_CLK_TCK);
    };
    auto scrape = std::async(std::launch::async, [&] {
      return testing_support::httpGet(address, port, "/metrics", "", 15000);
    });
    std::this_thread::sleep_for(200ms);
    const long before = cpuMs();
    std::this_thread::sleep_for(1s);
    EXPECT_LT(cpuMs() - before, 100) << "sonded spun while out of descriptors";
    EXPECT_NE(scrape.wait_for(0s), std::future_status::ready);
    for (int fd : clients) close(fd);
    const auto back = Clock::now();
    ASSERT_EQ(scrape.wait_for(5s), std::future_status::ready);
    EXPECT_LT(Clock::now() - back, 1s) << "the listener came back late";
    EXPECT_EQ(scrape.get().status, 200);
    if (idle >= 0) close(idle);
    EXPECT_EQ(sonded.stop(SIGTERM), 0) << sonded.output();
  }
}

}  // namespace
