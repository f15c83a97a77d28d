// sonded's HTTP road with real parts: sonded started with SONDE_HTTP, a real
// Prometheus server scraping its /probe for several targets (IPv4, IPv6,
// names with an AAAA record alone, served by dnsmasq) and its /metrics, and
// promtool checking both texts.
#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <thread>

#include "support/fake_tcp_server.hpp"
#include "support/http_client.hpp"
#include "support/http_fixture.hpp"
#include "support/ip_addr.hpp"
#include "support/loopback.hpp"
#include "support/private_network.hpp"
#include "support/redis_server.hpp"
#include "support/tls_peers.hpp"
#include "testkit/process.hpp"
#include "testkit/temp_dir.hpp"
#include "testkit/wait.hpp"

using namespace std::chrono_literals;
using testing_support::HttpAnswer;

namespace {

// A job probing targets through sonded at sondedAt with module, and a job
// scraping sonded's own metrics; every second.
std::string prometheusConfig(const std::string& sondedAt, const std::string& module,
                             const std::vector<std::string>& targets) {
  std::string list;
  for (const std::string& t : targets) list += (list.empty() ? "'" : ", '") + t + "'";
  return "global:\n"
         "  scrape_interval: 1s\n"
         "  scrape_timeout: 1s\n"
         "scrape_configs:\n"
         "  - job_name: sonde\n"
         "    metrics_path: /probe\n"
         "    params:\n"
         "      module: [" +
         module +
         "]\n"
         "    static_configs:\n"
         "      - targets: [" +
         list +
         "]\n"
         "    relabel_configs:\n"
         "      - source_labels: [__address__]\n"
         "        target_label: __param_target\n"
         "      - source_labels: [__param_target]\n"
         "        target_label: instance\n"
         "      - target_label: __address__\n"
         "        replacement: " +
         sondedAt +
         "\n"
         "  - job_name: sonded\n"
         "    static_configs:\n"
         "      - targets: ['" +
         sondedAt + "']\n";
}

// A Prometheus server of the test's own, on a loopback address of its own.
struct Prometheus {
  Prometheus(const testkit::TempDir& dir, const std::string& config)
      : process([&] {
          std::ofstream(dir.file("prometheus.yml")) << config;
          return testkit::Process::spawn(
              {"prometheus", "--config.file=" + dir.file("prometheus.yml"),
               "--storage.tsdb.path=" + dir.file("data"),
               "--web.listen-address=" + support::IPAddr{address}.str() + ":9090"});
        }()) {}
  bool ready() const { return testkit::waitForTcp(address, 9090, 30s); }
  // The result of an instant query (URL-encoded), empty on any failure.
  nlohmann::json query(const std::string& q) const {
    const HttpAnswer a = testing_support::httpGet(address, 9090, "/api/v1/query?query=" + q);
    const auto json = nlohmann::json::parse(a.body, nullptr, false);
    return json.is_discarded() ? nlohmann::json::array() : json["data"]["result"];
  }
  // The value of each series of result, by its instance label.
  static std::map<std::string, std::string> byInstance(const nlohmann::json& result) {
    std::map<std::string, std::string> out;
    for (const auto& s : result)
      out[s["metric"]["instance"].get<std::string>()] = s["value"][1].get<std::string>();
    return out;
  }

  uint32_t address = testing_support::uniqueLoopback();
  testkit::Process process;
};

// sonded on an address of its own with the module file given; its HTTP port.
std::unique_ptr<testkit::Process> startSonded(const testkit::TempDir& dir, uint32_t address,
                                              const std::string& modules, uint16_t& port) {
  std::ofstream(dir.file("modules.yml")) << modules;
  auto started = testing_support::startSondedWithHttp(dir, address);
  port = started.port;
  return std::make_unique<testkit::Process>(std::move(started.process));
}

constexpr const char* kRedisPing =
    "modules:\n"
    "  redis_ping:\n"
    "    prober: tcp\n"
    "    timeout: 2s\n"
    "    steps:\n"
    "      - send: \"PING\\r\\n\"\n"
    "        expect: \"\\\\+PONG\"\n";

class HttpPrometheus : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(redis.ready()) << redis.log();
    sonded = startSonded(dir, address, kRedisPing, port);
    ASSERT_NE(port, 0) << sonded->output();
  }

  HttpAnswer get(const std::string& target) {
    return testing_support::httpGet(address, port, target);
  }

  // promtool's verdict on text: its exit status and what it printed.
  testkit::RunResult promtool(const std::string& text) {
    const std::string file = dir.file("check.txt");
    std::ofstream(file) << text;
    return testkit::run({"sh", "-c", "promtool check metrics < " + file});
  }

  testing_support::RedisServer redis;
  testkit::TempDir dir{"sonde-prom"};
  uint32_t address = testing_support::uniqueLoopback();
  uint16_t port = 0;
  std::unique_ptr<testkit::Process> sonded;
};

TEST_F(HttpPrometheus, PromtoolAcceptsMetricsAndProbeOutput) {
  const HttpAnswer probe = get("/probe?module=redis_ping&target=" + redis.target());
  ASSERT_EQ(probe.status, 200) << probe.body;
  const HttpAnswer metrics = get("/metrics");
  ASSERT_EQ(metrics.status, 200);
  for (const HttpAnswer* a : {&probe, &metrics}) {
    const testkit::RunResult r = promtool(a->body);
    EXPECT_EQ(r.exitStatus, 0) << r.out << r.err << "\n" << a->body;
    EXPECT_EQ(r.out + r.err, "") << a->body;
  }
}

TEST_F(HttpPrometheus, PrometheusScrapesOneSeriesPerTarget) {
  const std::string sondedAt = support::IPAddr{address}.str() + ":" + std::to_string(port);
  const std::string closed = support::IPAddr{testing_support::uniqueLoopback()}.str() + ":9";
  const Prometheus prometheus(dir,
                              prometheusConfig(sondedAt, "redis_ping", {redis.target(), closed}));
  ASSERT_TRUE(prometheus.ready()) << prometheus.process.output();
  auto query = [&](const std::string& q) { return prometheus.query(q); };
  // Both targets scraped at least once, and sonded's own metrics too, once
  // they count a probe (the first scrape of them may come before any).
  nlohmann::json series;
  const bool scraped = testkit::waitUntil(
      [&] {
        series = query("probe_success%7Bjob%3D%22sonde%22%7D");
        return series.size() == 2 &&
               query(
                   "sonde_commands_total%7Bjob%3D%22sonded%22%2Ccommand%3D%22tcp%22%2C"
                   "status%3D%22ok%22%7D%3E0")
                       .size() == 1;
      },
      60s, 500ms);
  ASSERT_TRUE(scraped) << series.dump() << "\n" << prometheus.process.output();
  std::map<std::string, std::string> byTarget = Prometheus::byInstance(series);
  EXPECT_EQ(byTarget[redis.target()], "1");
  EXPECT_EQ(byTarget[closed], "0");
}

// The alert rules of docs/prometheus.md: the text of its yaml block.
std::string docAlertRules() {
  std::ifstream in(SONDE_SOURCE_DIR "/docs/prometheus.md");
  const std::string doc{std::istreambuf_iterator<char>(in), {}};
  const size_t section = doc.find("## Alert examples");
  if (section == std::string::npos) return "";
  const size_t begin = doc.find("```yaml\n", section) + 8;
  const size_t end = doc.find("```", begin);
  return end == std::string::npos ? "" : doc.substr(begin, end - begin);
}

// A real Prometheus scrapes a TLS module for two servers, one whose
// certificate expires in 20 days and one in 90, and evaluates the alert
// rules docs/prometheus.md shows: the certificate rule fires for the first
// alone, on sonde's metrics as they come.
TEST_F(HttpPrometheus, CertificateAlertFiresOnScrapedTlsModule) {
  testing_support::TestPki pki;
  testing_support::TlsNginx nginx({{{{"soon.test", pki.leaf("soon.test", 20)}}},
                                   {{{"later.test", pki.leaf("later.test", 90)}}}});
  ASSERT_TRUE(nginx.ready()) << nginx.log();
  std::ofstream(dir.file("ca.pem")) << pki.caPem();
  std::ofstream(dir.file("modules.yml")) << "modules:\n"
                                            "  tls_ca:\n"
                                            "    prober: tcp\n"
                                            "    timeout: 2s\n"
                                            "    tls: true\n"
                                            "    ca_file: ca.pem\n";
  const std::string sondedAt = support::IPAddr{address}.str() + ":" + std::to_string(port);
  const HttpAnswer reload = testing_support::httpPost(address, port, "/-/reload");
  ASSERT_EQ(reload.status, 200) << reload.body;

  const std::string host = support::IPAddr{nginx.address()}.str();
  const std::string soon = host + ":" + std::to_string(nginx.port(0));
  const std::string later = host + ":" + std::to_string(nginx.port(1));
  std::ofstream(dir.file("rules.yml")) << docAlertRules();
  std::string config = prometheusConfig(sondedAt, "tls_ca", {soon, later});
  config.replace(0, 8, "global:\n  evaluation_interval: 1s\n");
  config += "rule_files: ['" + dir.file("rules.yml") + "']\n";
  const Prometheus prometheus(dir, config);
  ASSERT_TRUE(prometheus.ready()) << prometheus.process.output();
  auto query = [&](const std::string& q) { return prometheus.query(q); };
  nlohmann::json alerts, success;
  const bool fired = testkit::waitUntil(
      [&] {
        success = query("probe_success%7Bjob%3D%22sonde%22%7D%3D%3D1");
        alerts = query("ALERTS%7Balertname%3D%22CertificateExpiresSoon%22%7D");
        return success.size() == 2 && !alerts.empty();
      },
      60s, 500ms);
  ASSERT_TRUE(fired) << success.dump() << "\n"
                     << alerts.dump() << "\n"
                     << prometheus.process.output();
  // A few evaluations later, still the one.
  std::this_thread::sleep_for(3s);
  alerts = query("ALERTS%7Balertname%3D%22CertificateExpiresSoon%22%7D");
  ASSERT_EQ(alerts.size(), 1u) << alerts.dump();
  EXPECT_EQ(alerts[0]["metric"]["instance"], soon) << alerts.dump();
  // The labels dashboards read.
  const nlohmann::json chain = query("probe_ssl_last_chain_info");
  std::map<std::string, std::string> subjects;
  for (const auto& series : chain)
    subjects[series["metric"]["instance"].get<std::string>()] =
        series["metric"]["subject"].get<std::string>();
  EXPECT_EQ(subjects[soon], "CN=soon.test") << chain.dump();
  EXPECT_EQ(subjects[later], "CN=later.test") << chain.dump();
  EXPECT_EQ(query("probe_tls_version_info%7Bversion%3D%22TLS%201.3%22%7D").size(), 2u);
}

// The alert rules docs/prometheus.md shows, as promtool reads them; the
// certificate rule fires for a certificate that expires within 30 days and
// for no other.
TEST(PrometheusDocs, AlertExamplesLoadAndTheCertificateRuleFires) {
  const std::string rules = docAlertRules();
  ASSERT_NE(rules, "");
  testkit::TempDir dir{"sonde-rules"};
  std::ofstream(dir.file("rules.yml")) << rules;
  // Values in seconds from the start of the test, when time() is 0; eval at
  // 10m: 29 days less 10 minutes left, and 31 days less 10 minutes.
  std::ofstream(dir.file("test.yml"))
      << "rule_files: [rules.yml]\n"
         "evaluation_interval: 1m\n"
         "tests:\n"
         "  - interval: 1m\n"
         "    input_series:\n"
         "      - series: "
         "'probe_ssl_earliest_cert_expiry{instance=\"soon.example:443\",job=\"tls\"}'\n"
         "        values: '2505600x20'\n"
         "      - series: "
         "'probe_ssl_earliest_cert_expiry{instance=\"later.example:443\",job=\"tls\"}'\n"
         "        values: '2678400x20'\n"
         "    alert_rule_test:\n"
         "      - eval_time: 10m\n"
         "        alertname: CertificateExpiresSoon\n"
         "        exp_alerts:\n"
         "          - exp_labels: {instance: 'soon.example:443', job: tls}\n"
         "            exp_annotations:\n"
         "              summary: 'soon.example:443: its certificate expires in 28d 23h 50m 0s'\n";
  const testkit::RunResult check =
      testkit::run({"promtool", "check", "rules", dir.file("rules.yml")});
  EXPECT_EQ(check.exitStatus, 0) << check.out << check.err;
  const testkit::RunResult test = testkit::run({"promtool", "test", "rules", dir.file("test.yml")});
  EXPECT_EQ(test.exitStatus, 0) << test.out << test.err;
}

// IPv6 through a real Prometheus: a literal and a name with an AAAA record
// alone (dnsmasq) each get probe_success 1 and probe_ip_protocol 6; a name
// that does not exist is a probe_success 0 series, not a failed scrape.
// In a network namespace of the test's own, where ::1 and port 53 are its
// alone, and its programs see its name server.
TEST(HttpPrometheusIpv6, PrometheusScrapesIpv6AndAaaaOnlyTargets) {
  std::string why;
  ASSERT_TRUE(testing_support::enterPrivateNetwork(why)) << why;
  testkit::TempDir dir{"sonde-prom6"};
  testing_support::FakeTcpServer six(testing_support::FakeTcpServer::OnIpv6Loopback{},
                                     [](testing_support::PeerConnection& c) {
                                       if (c.readUntil("PING\r\n")) c.send("+PONG\r\n");
                                     });
  testkit::Process dns = testkit::Process::spawn(
      {"dnsmasq", "--keep-in-foreground", "--conf-file=/dev/null", "--no-resolv", "--no-hosts",
       "--user=root", "--pid-file", "--bind-interfaces", "--listen-address=127.0.0.53", "--port=53",
       "--log-facility=-", "--local=/sonde.test/", "--host-record=six.sonde.test,::1"});
  ASSERT_TRUE(dns.waitForOutput("started")) << dns.output();
  ASSERT_TRUE(testing_support::useNameServer("127.0.0.53", dir.file("resolv.conf"), why)) << why;

  const uint32_t address = testing_support::uniqueLoopback();
  uint16_t port = 0;
  const auto sonded = startSonded(dir, address, kRedisPing, port);
  ASSERT_NE(port, 0) << sonded->output();
  const std::string sondedAt = support::IPAddr{address}.str() + ":" + std::to_string(port);
  const std::string literal = six.target();
  const std::string name = "six.sonde.test:" + std::to_string(six.port());
  const std::string missing = "nosuch.sonde.test:" + std::to_string(six.port());
  const Prometheus prometheus(dir,
                              prometheusConfig(sondedAt, "redis_ping", {literal, name, missing}));
  ASSERT_TRUE(prometheus.ready()) << prometheus.process.output();

  std::map<std::string, std::string> success, family;
  const bool scraped = testkit::waitUntil(
      [&] {
        success = Prometheus::byInstance(prometheus.query("probe_success%7Bjob%3D%22sonde%22%7D"));
        family =
            Prometheus::byInstance(prometheus.query("probe_ip_protocol%7Bjob%3D%22sonde%22%7D"));
        return success.size() == 3 && family.size() == 3;
      },
      60s, 500ms);
  ASSERT_TRUE(scraped) << prometheus.process.output() << "\n" << sonded->output();
  EXPECT_EQ(success[literal], "1");
  EXPECT_EQ(success[name], "1");
  EXPECT_EQ(success[missing], "0");
  EXPECT_EQ(family[literal], "6");
  EXPECT_EQ(family[name], "6");
  EXPECT_EQ(family[missing], "0");
  // Every scrape of the sonde job worked, the missing name's too.
  const auto up = Prometheus::byInstance(prometheus.query("up%7Bjob%3D%22sonde%22%7D"));
  EXPECT_EQ(up.size(), 3u);
  for (const auto& [instance, value] : up) EXPECT_EQ(value, "1") << instance;
}

}  // namespace
