// Host names as /probe targets, resolved on the service's loop by a real
// name server (dnsmasq) or by one that never answers. Each test runs in a
// network and mount namespace of its own, so its peers, its name server and
// its /etc/resolv.conf touch nothing outside.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <future>

#include "exporter/http_server.hpp"
#include "service/probe_looper.hpp"
#include "support/fake_netbios_responder.hpp"
#include "support/fake_tcp_server.hpp"
#include "support/harness.hpp"
#include "support/http_client.hpp"
#include "support/http_fixture.hpp"
#include "support/ip_addr.hpp"
#include "support/loopback.hpp"
#include "support/private_network.hpp"
#include "support/process.hpp"
#include "support/redis_server.hpp"
#include "testkit/process.hpp"
#include "testkit/temp_dir.hpp"

using namespace std::chrono_literals;
using testing_support::HttpAnswer;
using testkit::Process;

namespace {

constexpr const char* kModules = R"(modules:
  redis_ping:
    prober: tcp
    timeout: 2s
    steps:
      - send: "PING\r\n"
        expect: "\\+PONG"
  redis_ip4:
    prober: tcp
    timeout: 2s
    ip_protocol: ip4
    steps:
      - send: "PING\r\n"
        expect: "\\+PONG"
  redis_ip6:
    prober: tcp
    timeout: 2s
    ip_protocol: ip6
    steps:
      - send: "PING\r\n"
        expect: "\\+PONG"
  nb:
    prober: netbios
    timeout: 2s
)";

// The private namespace's own: no other test sees these.
constexpr const char* kDnsmasqAddress = "127.0.0.53";
constexpr const char* kSilentAddress = "127.0.0.54";

bool has(const std::string& text, const std::string& line) {
  return ("\n" + text).find("\n" + line + "\n") != std::string::npos;
}

class HttpNames : public testing_support::InProcessHttp {
 protected:
  HttpNames() : InProcessHttp("sonde-http-names") {}
  void SetUp() override {
    std::string why;
    ASSERT_TRUE(testing_support::enterPrivateNetwork(why)) << why;
    InProcessHttp::SetUp();
    std::ofstream(dir.file("modules.yml")) << kModules;
  }

  void start(unsigned connectionLimit = 1024, unsigned namesPerAddress = 256) {
    exporter::HttpOptions options;
    options.namesPerAddress = namesPerAddress;
    options.modulesPath = dir.file("modules.yml");
    options.connectionLimit = connectionLimit;
    startServer(options);
  }

  // dnsmasq answers the records given ("--address=/NAME/ADDR", ...); any
  // other name under sonde.test does not exist.
  void startDnsmasq(const std::vector<std::string>& records) {
    std::vector<std::string> args = {
        "dnsmasq",     "--keep-in-foreground", "--conf-file=/dev/null",
        "--no-resolv", "--no-hosts",           "--user=root",
        "--pid-file",  "--bind-interfaces",    std::string("--listen-address=") + kDnsmasqAddress,
        "--port=53",   "--log-facility=-",     "--local=/sonde.test/"};
    args.insert(args.end(), records.begin(), records.end());
    dns = std::make_unique<Process>(Process::spawn(args));
    ASSERT_TRUE(dns->waitForOutput("started")) << dns->output();
    useNameServer(kDnsmasqAddress);
  }

  // A name server that takes every question and answers none.
  void startSilentServer() {
    in_addr a{};
    inet_pton(AF_INET, kSilentAddress, &a);
    silent = testing_support::boundUdpSocket(a.s_addr, 53);
    useNameServer(kSilentAddress);
  }

  void useNameServer(const char* at) {
    std::string why;
    ASSERT_TRUE(testing_support::useNameServer(at, dir.file("resolv.conf"), why)) << why;
  }

  void TearDown() override {
    if (silent >= 0) close(silent);
  }

  HttpAnswer get(const std::string& target, const std::string& headers = "", uint32_t from = 0) {
    return onThread([&] {
      return testing_support::httpExchangeFrom(
          from, address, port,
          "GET " + target + " HTTP/1.1\r\nHost: sonde\r\nConnection: close\r\n" + headers + "\r\n");
    });
  }

  std::unique_ptr<Process> dns;
  int silent = -1;
};

// Names of either family, picked by the module's ip_protocol: auto takes
// IPv4 when the name has it, else IPv6. A name without an address of the
// module's family is a failed probe that says so.
TEST_F(HttpNames, NamesResolveOnTheLoopAndAFailedNameIsAFailedProbe) {
  testing_support::RedisServer redis;
  ASSERT_TRUE(redis.ready()) << redis.log();
  testing_support::FakeNetbiosResponder responder(looper, testing_support::uniqueLoopback());
  // A redis stand-in on ::1 (this namespace's own), on a port redis is not on.
  testing_support::FakeTcpServer six(testing_support::FakeTcpServer::OnIpv6Loopback{},
                                     [](testing_support::PeerConnection& c) {
                                       if (c.readUntil("PING\r\n")) c.send("+PONG\r\n");
                                     });
  const std::string redisAt = support::IPAddr{redis.address()}.str();
  const std::string nbAt = support::IPAddr{responder.address()}.str();
  startDnsmasq({"--address=/redis.sonde.test/" + redisAt, "--address=/nb.sonde.test/" + nbAt,
                "--host-record=six.sonde.test,::1", "--host-record=four.sonde.test," + redisAt,
                "--host-record=dual.sonde.test," + redisAt + ",::1"});
  start();
  const std::string port = std::to_string(redis.port());
  const std::string sixPort = std::to_string(six.port());
  const FamilyCase cases[] = {
      {"redis_ping", "redis.sonde.test:" + port, "1", "4", "redis.sonde.test is " + redisAt},
      {"nb", "nb.sonde.test", "1", "4", "nb.sonde.test is " + nbAt},
      {"redis_ping", "nosuch.sonde.test:" + port, "0", "0",
       "result: failed: cannot resolve nosuch.sonde.test: Domain name not found after"},
      // An AAAA record alone.
      {"redis_ping", "six.sonde.test:" + sixPort, "1", "6", "six.sonde.test is ::1"},
      {"redis_ip6", "six.sonde.test:" + sixPort, "1", "6", "six.sonde.test is ::1"},
      {"redis_ip4", "six.sonde.test:" + sixPort, "0", "0",
       "result: failed: cannot resolve six.sonde.test: no IPv4 address (module redis_ip4 has "
       "ip_protocol ip4) after"},
      {"nb", "six.sonde.test", "0", "0",
       "result: failed: cannot resolve six.sonde.test: no IPv4 address (netbios runs over IPv4 "
       "only) after"},
      {"redis_ip6", "four.sonde.test:" + port, "0", "0",
       "result: failed: cannot resolve four.sonde.test: no IPv6 address (module redis_ip6 has "
       "ip_protocol ip6) after"},
      // Both families: the module picks. Each port is only its family's peer's.
      {"redis_ping", "dual.sonde.test:" + port, "1", "4", "dual.sonde.test is " + redisAt},
      {"redis_ip6", "dual.sonde.test:" + sixPort, "1", "6", "dual.sonde.test is ::1"},
  };
  for (const FamilyCase& c : cases) expectFamilyCase(c, true);
  // Syntax stays a bad query.
  const HttpAnswer bad = get("/probe?module=redis_ping&target=no_such!.sonde.test:1");
  EXPECT_EQ(bad.status, 400);
  EXPECT_EQ(bad.body,
            "target: host must be an IPv4 address, an IPv6 address in brackets or a host name\n");
}

// A name server that never answers costs a probe its scrape's time, not the
// resolver's own tries (seconds more); the answer is a failed probe.
TEST_F(HttpNames, SilentNameServerIsBoundedByTheScrapeTimeout) {
  startSilentServer();
  start();
  const HttpAnswer a = get("/probe?module=redis_ping&target=slow.sonde.test:6379&debug=true",
                           "X-Prometheus-Scrape-Timeout-Seconds: 1.5\r\n");
  EXPECT_EQ(a.status, 200);
  EXPECT_NE(
      a.body.find("result: timeout: cannot resolve slow.sonde.test: no answer within 1000 ms"),
      std::string::npos)
      << a.body;
  EXPECT_TRUE(has(a.body, "probe_success 0")) << a.body;
  EXPECT_TRUE(has(a.body, "probe_connected 0")) << a.body;
}

// Requests whose names still resolve after they were answered or left keep
// a query each; the connection limit bounds those too, so ever new names
// from a hostile scraper cannot grow memory without end. A client that
// leaves while its name resolves leaves nothing behind.
TEST_F(HttpNames, NamesResolvingAtOnceStayWithinTheConnectionLimit) {
  startSilentServer();
  constexpr unsigned kLimit = 3;
  start(kLimit);
  const std::string header = "X-Prometheus-Scrape-Timeout-Seconds: 1\r\n";
  // This client leaves while its name resolves.
  const int gone = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = address;
  sa.sin_port = htons(port);
  ASSERT_EQ(connect(gone, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  const std::string request =
      "GET /probe?module=redis_ping&target=n0.sonde.test:1 HTTP/1.1\r\nHost: x\r\n" + header +
      "\r\n";
  ASSERT_EQ(send(gone, request.data(), request.size(), 0), ssize_t(request.size()));
  bool held = false;
  for (int i = 0; i < 100 && !held; ++i)
    held = has(get("/metrics").body, "sonde_http_probes_waiting 1");
  ASSERT_TRUE(held);
  close(gone);
  for (unsigned i = 1; i <= kLimit + 1; ++i) {
    std::string name = "n";
    name += std::to_string(i);
    name += ".sonde.test";
    const HttpAnswer a = get("/probe?module=redis_ping&debug=true&target=" + name + ":1", header);
    EXPECT_EQ(a.status, 200) << name;
    const std::string why =
        i < kLimit
            ? "result: timeout: cannot resolve " + name + ": no answer within 500 ms"
            : "result: failed: cannot resolve " + name + ": too many names resolving at once";
    EXPECT_NE(a.body.find(why), std::string::npos) << name << ": " << a.body;
  }
  const HttpAnswer m = get("/metrics");
  EXPECT_TRUE(has(m.body, "sonde_http_names_resolving " + std::to_string(kLimit))) << m.body;
  EXPECT_TRUE(has(m.body, "sonde_http_probes_waiting 0")) << m.body;
}

// One address's flood of names that never resolve takes its own share of
// the budget, not the others': past its share its names fail at once, while
// another address's names still go to the server until the budget in all
// is spent. A name from /etc/hosts never waits and never counts, so it
// resolves even then.
TEST_F(HttpNames, FloodOfSilentNamesLeavesOthersTheirShare) {
  startSilentServer();
  start(4, 2);
  const std::string header = "X-Prometheus-Scrape-Timeout-Seconds: 1\r\n";
  const uint32_t flood = testing_support::uniqueLoopback();
  const uint32_t other = testing_support::uniqueLoopback();
  const uint32_t third = testing_support::uniqueLoopback();
  const std::string timedOut = "result: timeout: cannot resolve ";
  const std::string refused = "result: failed: cannot resolve ";
  const struct {
    uint32_t from;
    const char* target;
    std::string result;
  } cases[] = {
      {flood, "f1.sonde.test:1", timedOut + "f1.sonde.test: no answer within 500 ms"},
      {flood, "f2.sonde.test:1", timedOut + "f2.sonde.test: no answer within 500 ms"},
      {flood, "f3.sonde.test:1", refused + "f3.sonde.test: too many names resolving at once"},
      {other, "o1.sonde.test:1", timedOut + "o1.sonde.test: no answer within 500 ms"},
      {other, "o2.sonde.test:1", timedOut + "o2.sonde.test: no answer within 500 ms"},
      // Four in all: the budget is spent for everyone.
      {third, "t1.sonde.test:1", refused + "t1.sonde.test: too many names resolving at once"},
      {flood, "localhost:1", "result: failed: connect: Connection refused"},
  };
  for (const auto& c : cases) {
    const HttpAnswer a =
        get("/probe?module=redis_ping&debug=true&target=" + std::string(c.target), header, c.from);
    EXPECT_EQ(a.status, 200) << c.target;
    EXPECT_NE(a.body.find(c.result), std::string::npos) << c.target << ": " << a.body;
  }
  const HttpAnswer m = get("/metrics");
  EXPECT_TRUE(has(m.body, "sonde_http_names_resolving 4")) << m.body;
}

}  // namespace
