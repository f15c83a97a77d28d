// The HTTP road in this process: an HttpServer on the test's loop, a client
// thread asking it, and real peers for every prober (redis-server, a closed
// port, a UDP echo, a NetBIOS responder).
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <future>

#include "exporter/http_server.hpp"
#include "service/probe_looper.hpp"
#include "support/fake_netbios_responder.hpp"
#include "support/fake_tcp_server.hpp"
#include "support/fake_udp_server.hpp"
#include "support/harness.hpp"
#include "support/http_client.hpp"
#include "support/http_fixture.hpp"
#include "support/ip_addr.hpp"
#include "support/loopback.hpp"
#include "support/redis_server.hpp"
#include "testkit/temp_dir.hpp"

using namespace std::chrono_literals;
using testing_support::HttpAnswer;

namespace {

// Module set for the probe tests. redis_silent expects "+PANG", which a redis server never sends
// to PING, so its probes run until the time limit ends them. pong4 and pong6 take one address
// family each, and nb has no timeout of its own.
constexpr const char* kModules = R"(modules:
  redis_ping:
    prober: tcp
    timeout: 2s
    steps:
      - send: "PING\r\n"
        expect: "\\+PONG"
  redis_silent:
    prober: tcp
    timeout: 5s
    steps:
      - send: "PING\r\n"
        expect: "\\+PANG"
  udp_echo:
    prober: udp
    timeout: 2s
    steps:
      - send: "hello"
        expect: "^hello$"
  nb:
    prober: netbios
  pong4:
    prober: tcp
    timeout: 2s
    ip_protocol: ip4
    steps:
      - send: "PING\r\n"
        expect: "\\+PONG"
  pong6:
    prober: tcp
    timeout: 2s
    ip_protocol: ip6
    steps:
      - send: "PING\r\n"
        expect: "\\+PONG"
)";

// Matches whole lines only. Prefixing "\n" lets the first line match, and the trailing "\n" keeps
// "probe_success 1" from matching a line "probe_success 10".
bool has(const std::string& text, const std::string& line) {
  return ("\n" + text).find("\n" + line + "\n") != std::string::npos;
}

// The value of the sample named `series` (name and labels), 0 when absent.
// The command counters are the process's, so tests compare before and after.
double sample(const std::string& text, const std::string& series) {
  // The leading newline and trailing space make the key match only this exact series, not a longer
  // name that starts with it.
  std::string key = "\n";
  key += series;
  key += ' ';
  // at indexes the "\n"-prefixed text, so in text itself the value begins at at + key.size() - 1.
  // Example: text "a 3\n", series "a": key "\na " is found at 0, and the value starts at 0 + 3 - 1
  // = 2, giving "3". stod stops at the newline.
  const auto at = ("\n" + text).find(key);
  return at == std::string::npos ? 0 : std::stod(text.substr(at + key.size() - 1));
}

// Every test gets a fresh server on the fixture's loop, reading modules.yml from the fixture's
// temporary directory.
class HttpProbe : public testing_support::InProcessHttp {
 protected:
  HttpProbe() : InProcessHttp("sonde-http") {}
  // The modules file must exist before start(), because the server reads modulesPath when it
  // starts.
  void SetUp() override {
    InProcessHttp::SetUp();
    writeModules(kModules);
    start({});
  }

  // Options are taken by value: a test sets its own fields, such as idleTimeoutSeconds or listen,
  // and only modulesPath is overwritten here.
  void start(exporter::HttpOptions options) {
    options.modulesPath = dir.file("modules.yml");
    startServer(options);
  }

  void writeModules(const std::string& text) { std::ofstream(dir.file("modules.yml")) << text; }

  // The HTTP client call blocks, so it goes through onThread, as every client exchange and
  // blocking recv in these tests does.
  HttpAnswer get(const std::string& target, const std::string& headers = "") {
    return onThread([&] { return testing_support::httpGet(address, port, target, headers); });
  }
  HttpAnswer probe(const std::string& module, const std::string& target) {
    return get("/probe?module=" + module + "&target=" + target);
  }
};

// A real redis-server answers PING with +PONG, so all steps pass and no step is recorded as
// failed.
TEST_F(HttpProbe, RedisAnswersPong) {
  testing_support::RedisServer redis;
  ASSERT_TRUE(redis.ready()) << redis.log();
  const HttpAnswer a = probe("redis_ping", redis.target());
  EXPECT_EQ(a.status, 200);
  EXPECT_NE(a.headers.find("Content-Type: text/plain; version=0.0.4"), std::string::npos);
  EXPECT_TRUE(has(a.body, "probe_success 1")) << a.body;
  EXPECT_TRUE(has(a.body, "probe_connected 1")) << a.body;
  EXPECT_TRUE(has(a.body, "probe_failed_step 0")) << a.body;
}

// Address literals of both families, each probed by the modules that take
// its family; a module that does not is a failed probe saying why, never a
// bad query, so that an alert on probe_success sees it.
TEST_F(HttpProbe, AddressLiteralsOfBothFamilies) {
  // Replies only once a whole "PING\r\n" has arrived, so a probe that sends nothing gets nothing
  // back.
  const auto pong = [](testing_support::PeerConnection& c) {
    if (c.readUntil("PING\r\n")) c.send("+PONG\r\n");
  };
  testing_support::FakeTcpServer six(testing_support::FakeTcpServer::OnIpv6Loopback{}, pong);
  testing_support::FakeTcpServer four(pong);
  // "[::1]:PORT" percent-encoded (%5B '[', %3A ':', %5D ']'), to show that the query value is
  // decoded before the target is parsed.
  const std::string sixEncoded = "%5B%3A%3A1%5D%3A" + std::to_string(six.port());
  const FamilyCase cases[] = {
      {"redis_ping", six.target(), "1", "6", "result: ok"},
      {"pong6", sixEncoded, "1", "6", "result: ok"},
      {"redis_ping", four.target(), "1", "4", "result: ok"},
      {"pong4", four.target(), "1", "4", "result: ok"},
      {"pong4", six.target(), "0", "0",
       "result: failed: the target is an IPv6 address and module pong4 has ip_protocol ip4"},
      {"pong6", four.target(), "0", "0",
       "result: failed: the target is an IPv4 address and module pong6 has ip_protocol ip6"},
      {"nb", "[::1]", "0", "0",
       "result: failed: netbios runs over IPv4 only, and the target is an IPv6 address"},
  };
  for (const FamilyCase& c : cases) expectFamilyCase(c, false);
  // Only the probes of a family the module takes reached the peers.
  EXPECT_EQ(six.received(), "PING\r\nPING\r\nPING\r\nPING\r\n");
  EXPECT_EQ(four.received(), "PING\r\nPING\r\nPING\r\nPING\r\n");
}

// A loopback address unique to this test has no listener, so the connect is refused rather than
// timing out.
TEST_F(HttpProbe, ClosedPortFailsUnconnected) {
  // Nothing listens on this address of our own.
  const std::string target = support::IPAddr{testing_support::uniqueLoopback()}.str() + ":9";
  const HttpAnswer a = probe("redis_ping", target);
  EXPECT_EQ(a.status, 200);
  EXPECT_TRUE(has(a.body, "probe_success 0")) << a.body;
  EXPECT_TRUE(has(a.body, "probe_connected 0")) << a.body;
  // With debug=true the body is the probe's log, which carries the result line.
  const HttpAnswer log = get("/probe?module=redis_ping&target=" + target + "&debug=true");
  EXPECT_NE(log.body.find("result: failed: connect: Connection refused"), std::string::npos)
      << log.body;
}

TEST_F(HttpProbe, UdpEcho) {
  // Echoes each datagram back unchanged, so "hello" matches "^hello$".
  testing_support::FakeUdpServer echo([](const std::string& d) { return std::vector{d}; });
  const HttpAnswer a =
      probe("udp_echo", support::IPAddr{echo.address()}.str() + ":" + std::to_string(echo.port()));
  EXPECT_EQ(a.status, 200);
  EXPECT_TRUE(has(a.body, "probe_success 1")) << a.body;
  EXPECT_EQ(echo.received(), std::vector<std::string>{"hello"});
}

// The server may go while a probe waits: the scraper's connection ends, and
// the probe's reply, when it comes, finds no exchange to write into (under
// ASan: nothing of the server or the exchange is touched after it went).
TEST_F(HttpProbe, ServerGoneWhileAProbeWaits) {
  // Answers nothing, so the udp_echo probe stays waiting for a reply.
  testing_support::FakeUdpServer silent(
      [](const std::string&) { return std::vector<std::string>{}; });
  const std::string target =
      support::IPAddr{silent.address()}.str() + ":" + std::to_string(silent.port());
  auto scrape = std::async(std::launch::async, [&] {
    return testing_support::httpGet(address, port, "/probe?module=udp_echo&target=" + target);
  });
  // The server lives on the looper, so the test turns the loop until the request is held by a
  // waiting probe.
  ASSERT_TRUE(testing_support::runUntil(
      looper, [&] { return server && server->probesWaiting() == 1; }, 10s));
  // Destroys the server while its probe is still in flight. The scraper's connection ends without
  // a 200.
  server.reset();
  EXPECT_NE(scrape.get().status, 200);
  // udp_echo gives up after 1 s: its timeout reply goes nowhere.
  ASSERT_TRUE(testing_support::runUntil(
      looper, [&] { return looper.inFlight().empty(); }, 10s));
}

TEST_F(HttpProbe, NetbiosNamesBecomeAnInfoSeries) {
  // The responder is served by the same looper that runs the probe.
  testing_support::FakeNetbiosResponder responder(looper, testing_support::uniqueLoopback());
  const HttpAnswer a = probe("nb", support::IPAddr{responder.address()}.str());
  EXPECT_EQ(a.status, 200);
  EXPECT_TRUE(has(a.body, "probe_success 1")) << a.body;
  EXPECT_NE(a.body.find("probe_netbios_info{name=\"WORKSTATION1\",group=\"WORKGROUP\""),
            std::string::npos)
      << a.body;
}

// A probe still running holds only its own request: others are answered
// meanwhile, and the held one gets its answer when the probe ends.
TEST_F(HttpProbe, HeldProbeDoesNotStallOthers) {
  testing_support::RedisServer redis;
  ASSERT_TRUE(redis.ready()) << redis.log();
  // redis_silent's expectation never matches, so this request is held until the scrape timeout
  // ends it. A 1.5 s header less the 0.5 s kept leaves a 1000 ms probe.
  auto held = std::async(std::launch::async, [&] {
    return testing_support::httpGet(address, port,
                                    "/probe?module=redis_silent&target=" + redis.target(),
                                    "X-Prometheus-Scrape-Timeout-Seconds: 1.5\r\n");
  });
  const HttpAnswer quick = probe("redis_ping", redis.target());
  EXPECT_TRUE(has(quick.body, "probe_success 1")) << quick.body;
  // The quick probe was answered while the held one was still pending, which shows the held probe
  // stalls nothing.
  EXPECT_NE(held.wait_for(0s), std::future_status::ready);
  // Turns the loop until the held probe's timeout fires, bounded by 10 s.
  testing_support::runUntil(
      looper, [&] { return held.wait_for(0s) == std::future_status::ready; }, 10s);
  const HttpAnswer slow = held.get();
  EXPECT_EQ(slow.status, 200);
  EXPECT_TRUE(has(slow.body, "probe_success 0")) << slow.body;
}

// The module's 5 s timeout is cut to the header's 1 s minus the 0.5 s kept back, so the log shows
// "timeout 500 ms".
TEST_F(HttpProbe, ScrapeTimeoutCutsTheModulesTimeout) {
  testing_support::RedisServer redis;
  ASSERT_TRUE(redis.ready()) << redis.log();
  const HttpAnswer a = get("/probe?module=redis_silent&debug=true&target=" + redis.target(),
                           "X-Prometheus-Scrape-Timeout-Seconds: 1\r\n");
  EXPECT_EQ(a.status, 200);
  EXPECT_NE(a.body.find("timeout 500 ms\n"), std::string::npos) << a.body;
  EXPECT_NE(a.body.find("result: timeout: timeout"), std::string::npos) << a.body;
  EXPECT_NE(a.body.find("probe_success 0"), std::string::npos) << a.body;
}

// Each bad query is refused with status 400 and a body of exactly its one message line plus a
// newline. A 0.4 s scrape timeout is refused because 0.4 less the 0.5 s kept leaves nothing.
TEST_F(HttpProbe, BadQueriesGet400AndOneLine) {
  const char* kBadHost =
      "target: host must be an IPv4 address, an IPv6 address in brackets or a host name";
  const struct {
    const char* target;
    const char* headers;
    const char* line;
  } cases[] = {
      {"/probe?target=127.0.0.1:1", "", "module parameter is missing"},
      {"/probe?module=nope&target=127.0.0.1:1", "", "unknown module 'nope'"},
      {"/probe?module=redis_ping", "", "target parameter is missing"},
      {"/probe?module=redis_ping&target=web%20server:1", "", kBadHost},
      {"/probe?module=redis_ping&target=127.0.0.256:1", "", kBadHost},
      {"/probe?module=redis_ping&target=a..b:1", "", kBadHost},
      {"/probe?module=redis_ping&target=127.0.0.1", "", "target: HOST:PORT expected"},
      {"/probe?module=redis_ping&target=::1:6379", "",
       "target: an IPv6 address goes in brackets: [ADDR]:PORT"},
      {"/probe?module=nb&target=fe80::1", "", "target: an IPv6 address goes in brackets: [ADDR]"},
      {"/probe?module=redis_ping&target=%5B::1", "",
       "target: '[' without ']': an IPv6 address is written [ADDR]:PORT"},
      {"/probe?module=redis_ping&target=[::1]", "", "target: [ADDR]:PORT expected"},
      {"/probe?module=redis_ping&target=[::1]6379", "", "target: ':PORT' expected after ']'"},
      {"/probe?module=redis_ping&target=[::1]:0", "",
       "target: port must be a number from 1 to 65535"},
      {"/probe?module=redis_ping&target=[127.0.0.1]:1", "",
       "target: not an IPv6 address in brackets"},
      {"/probe?module=redis_ping&target=[fe80::1%25eth0]:1", "",
       "target: not an IPv6 address in brackets"},
      {"/probe?module=nb&target=[::1]:137", "",
       "target: a netbios target is a host alone (port 137 is implied)"},
      {"/probe?module=nb&target=127.0.0.1:137", "",
       "target: a netbios target is a host alone (port 137 is implied)"},
      {"/probe?module=redis_ping&target=127.0.0.1:1&colour=red", "",
       "unknown query parameter 'colour'"},
      {"/probe?module=redis_ping&module=nb&target=127.0.0.1:1", "",
       "query parameter 'module' given twice"},
      {"/probe?module=redis_ping&target=127.0.0.1:1&debug=yes", "", "debug must be true or false"},
      {"/probe?module=redis_ping&target=127.0.0.1:1",
       "X-Prometheus-Scrape-Timeout-Seconds: 0.4\r\n",
       "X-Prometheus-Scrape-Timeout-Seconds: leaves no time for the probe (0.5 s are kept)"},
      {"/probe?a=1&b=2&c=3&d=4&e=5&f=6&g=7&h=8&i=9", "", "too many query parameters"},
  };
  for (const auto& c : cases) {
    const HttpAnswer a = get(c.target, c.headers);
    EXPECT_EQ(a.status, 400) << c.target;
    EXPECT_EQ(a.body, std::string(c.line) + "\n") << c.target;
  }
  // An unknown path is 404, not 400.
  EXPECT_EQ(get("/nothing").status, 404);
}

TEST_F(HttpProbe, MetricsCountCommandsByStatus) {
  testing_support::RedisServer redis;
  ASSERT_TRUE(redis.ready()) << redis.log();
  // The counters are process-wide, so only the differences from before these two probes are
  // checked.
  const char* ok = "sonde_commands_total{command=\"tcp\",status=\"ok\"}";
  const char* failed = "sonde_commands_total{command=\"tcp\",status=\"failed\"}";
  const char* durations = "sonde_command_duration_seconds_count{command=\"tcp\"}";
  const std::string before = get("/metrics").body;
  probe("redis_ping", redis.target());
  probe("redis_ping", support::IPAddr{testing_support::uniqueLoopback()}.str() + ":9");
  const HttpAnswer m = get("/metrics");
  EXPECT_EQ(m.status, 200);
  EXPECT_EQ(sample(m.body, ok) - sample(before, ok), 1) << m.body;
  EXPECT_EQ(sample(m.body, failed) - sample(before, failed), 1) << m.body;
  // One probe succeeded and one was refused, and the duration histogram counts both, so its count
  // grows by 2.
  EXPECT_EQ(sample(m.body, durations) - sample(before, durations), 2) << m.body;
  EXPECT_TRUE(has(m.body, "sonde_commands_in_flight 0")) << m.body;
  EXPECT_TRUE(has(m.body, "sonde_netbios_transaction_ids_free 65000")) << m.body;
  EXPECT_NE(m.body.find("\nprocess_cpu_seconds_total "), std::string::npos);
  EXPECT_NE(m.body.find("\nprocess_resident_memory_bytes "), std::string::npos);
  EXPECT_NE(m.body.find("\nprocess_open_fds "), std::string::npos);
  EXPECT_NE(m.body.find("\nprocess_start_time_seconds "), std::string::npos);
}

// A module file with an unknown prober fails the reload with 500 and a "path:line:" message, and
// the modules loaded before stay in use.
TEST_F(HttpProbe, BadReloadKeepsTheOldModules) {
  writeModules("modules:\n  x:\n    prober: smtp\n");
  HttpAnswer a = onThread([&] { return testing_support::httpPost(address, port, "/-/reload"); });
  EXPECT_EQ(a.status, 500);
  EXPECT_EQ(a.body, dir.file("modules.yml") + ":3: module x: prober must be tcp, udp or netbios\n");
  EXPECT_EQ(server->modules().count("redis_ping"), 1u);
  writeModules("modules:\n  only:\n    prober: netbios\n");
  // One reload a second at most: the next comes too soon.
  a = onThread([&] { return testing_support::httpPost(address, port, "/-/reload"); });
  EXPECT_EQ(a.status, 429);
  EXPECT_EQ(a.body, "one reload a second at most, try again later\n");
  EXPECT_EQ(server->modules().count("redis_ping"), 1u);
  // Turns the loop until kReloadIntervalMs have passed, so that the next reload is allowed.
  const auto later = std::chrono::steady_clock::now() +
                     std::chrono::milliseconds(exporter::HttpServer::kReloadIntervalMs);
  testing_support::runUntil(looper, [&] { return std::chrono::steady_clock::now() >= later; });
  a = onThread([&] { return testing_support::httpPost(address, port, "/-/reload"); });
  EXPECT_EQ(a.status, 200);
  // The successful reload replaced the whole module set, so redis_ping is now unknown.
  EXPECT_EQ(probe("redis_ping", "127.0.0.1:1").body, "unknown module 'redis_ping'\n");
  // Reload takes POST only, so GET is refused with 405.
  EXPECT_EQ(get("/-/reload").status, 405);
}

// The page lists every module and the probes kept, each row linking to its
// own log; past the last 100 a log is gone. Text from the module file is
// escaped.
TEST_F(HttpProbe, HomePageListsModulesAndLinksEachProbeToItsLog) {
  const std::string closed = support::IPAddr{testing_support::uniqueLoopback()}.str() + ":9";
  // This is probe 1, the first probe of this server, which gets the log link "/log/1".
  probe("redis_ping", closed);
  HttpAnswer page = get("/");
  EXPECT_EQ(page.status, 200);
  EXPECT_NE(page.headers.find("Content-Type: text/html; charset=utf-8"), std::string::npos);
  EXPECT_NE(page.body.find("<tr class=\"module\"><td>udp_echo</td><td>udp</td>"), std::string::npos)
      << page.body;
  EXPECT_NE(page.body.find("<td class=\"result\" title=\"failed: connect: Connection refused\">"),
            std::string::npos)
      << page.body;
  EXPECT_NE(page.body.find("<a class=\"log\" href=\"/log/1\">"), std::string::npos) << page.body;
  const HttpAnswer log = get("/log/1");
  EXPECT_EQ(log.status, 200);
  EXPECT_NE(log.headers.find("Content-Type: text/plain; charset=utf-8\r\n"), std::string::npos);
  EXPECT_NE(log.headers.find("X-Content-Type-Options: nosniff\r\n"), std::string::npos);
  EXPECT_EQ(log.body.rfind("Probe of " + closed + " with module redis_ping (tcp)", 0), 0u)
      << log.body;
  EXPECT_NE(log.body.find("result: failed: connect: Connection refused"), std::string::npos);

  const size_t kept = exporter::HttpServer::kRecentProbes;
  // Adds kRecentProbes more probes, 101 in all (ids 1 to 101). Only ids 2 to 101 are kept, so
  // /log/1 is gone, /log/2 stays, and /log/102 does not exist yet.
  for (size_t i = 0; i < kept; ++i) probe("redis_ping", closed);
  page = get("/");
  size_t rows = 0;
  for (size_t at = 0; (at = page.body.find("<tr class=\"probe ", at)) != std::string::npos; ++at)
    ++rows;
  EXPECT_EQ(rows, kept);
  const HttpAnswer gone = get("/log/1");
  EXPECT_EQ(gone.status, 404);
  EXPECT_EQ(gone.body, "probe 1 is not kept: the page keeps the last 100 probes\n");
  EXPECT_EQ(get("/log/2").status, 200);
  EXPECT_EQ(get("/log/" + std::to_string(kept + 2)).status, 404);
  // A number with a leading zero names no probe, even though 1 was once kept.
  EXPECT_EQ(get("/log/01").status, 404);

  // A module name full of HTML specials. server->reload is called directly, so the HTTP reload's
  // once-a-second limit does not apply.
  writeModules("modules:\n  \"<b>&'x\":\n    prober: netbios\n");
  std::string error;
  ASSERT_TRUE(server->reload(error)) << error;
  page = get("/");
  EXPECT_NE(page.body.find("<td>&lt;b&gt;&amp;&#39;x</td>"), std::string::npos) << page.body;
  EXPECT_EQ(page.body.find("<b>"), std::string::npos);
}

// A client that stops in the middle of its headers is cut off once idle too
// long, and never holds up another.
TEST_F(HttpProbe, IdleClientIsCutOffWithoutStallingOthers) {
  exporter::HttpOptions options;
  // A one-second idle limit, so the test sees the cut-off well within the 5 s receive timeout set
  // below.
  options.idleTimeoutSeconds = 1;
  start(options);
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = address;
  sa.sin_port = htons(port);
  ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  // Headers left unfinished: no blank line ever follows, so the server keeps waiting for the rest.
  const std::string partial = "GET /metrics HTTP/1.1\r\nHost: x";
  ASSERT_EQ(send(fd, partial.data(), partial.size(), 0), ssize_t(partial.size()));
  // Another client is served while the partial one is still open.
  EXPECT_EQ(get("/metrics").status, 200);
  timeval tv{5, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  char c;
  const ssize_t n = onThread([&] { return recv(fd, &c, 1, 0); });
  // recv returns 0 on an orderly close. A timeout after 5 s would return -1 instead.
  EXPECT_EQ(n, 0) << "the server should have closed the idle connection";
  close(fd);
}

// Headers past the per-connection memory bound are refused; the next
// request is served as usual.
TEST_F(HttpProbe, OversizedHeadersAreRefused) {
  // Headers of over 16 KiB. The refusal may come as 431 or 413, or as a closed connection with no
  // answer (status 0).
  const HttpAnswer big = get("/metrics", "X-Big: " + std::string(16384, 'a') + "\r\n");
  EXPECT_TRUE(big.status == 431 || big.status == 413 || big.status == 0) << big.status;
  // The server is still serving after the refusal.
  EXPECT_EQ(get("/metrics").status, 200);
}

// A socket handed over (one end of a socketpair) is served like an accepted
// one, by a server with no listening socket: a held probe, then a 404.
TEST_F(HttpProbe, AdoptedSocketIsServedWithoutListening) {
  exporter::HttpOptions options;
  // With no listening socket the fixture reports port 0.
  options.listen = false;
  start(options);
  EXPECT_EQ(port, 0);
  int ends[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends), 0);
  // The server serves ends[1]; the test speaks through ends[0].
  ASSERT_TRUE(server->adoptConnection(ends[1]));
  const std::string closed = support::IPAddr{testing_support::uniqueLoopback()}.str() + ":9";
  // Two requests pipelined on one connection. The first is held by its probe, and the second must
  // be answered after it.
  const std::string requests = "GET /probe?module=redis_ping&target=" + closed +
                               " HTTP/1.1\r\nHost: x\r\n\r\n"
                               "GET /nowhere HTTP/1.1\r\nHost: x\r\n\r\n";
  ASSERT_EQ(send(ends[0], requests.data(), requests.size(), MSG_NOSIGNAL),
            ssize_t(requests.size()));
  // Shutting the write side gives the server end-of-input after both requests, so it closes once
  // both are answered.
  shutdown(ends[0], SHUT_WR);
  std::string answers;
  const bool closedByServer = testing_support::runUntil(looper, [&] {
    char buf[4096];
    ssize_t n;
    while ((n = recv(ends[0], buf, sizeof buf, MSG_DONTWAIT)) > 0) answers.append(buf, size_t(n));
    return n == 0;
  });
  close(ends[0]);
  EXPECT_TRUE(closedByServer) << answers;
  // The probe's answer comes first even though the 404 needed no probe, so answers keep request
  // order.
  EXPECT_EQ(answers.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << answers;
  EXPECT_TRUE(has(answers, "probe_success 0")) << answers;
  EXPECT_NE(answers.find("HTTP/1.1 404 Not Found\r\n"), std::string::npos) << answers;
}

}  // namespace
