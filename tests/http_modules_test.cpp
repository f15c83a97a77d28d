// The module file and what /probe makes of a module, a target and a reply:
// checked without a server.
#include "exporter/http_modules.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <fstream>

#include "exporter/http_probe.hpp"
#include "mbus/errors.hpp"
#include "mbus/reserved.hpp"
#include "protocol/fields.hpp"
#include "support/ca_pem.hpp"
#include "testkit/temp_dir.hpp"

using namespace mbus;
using namespace exporter;

namespace {

// Parses yaml under the file name "m.yml" and turns a parse failure into a test failure that
// carries the error text. The set is returned even then, so a test that goes on to call at() for a
// module that never arrived gets std::out_of_range, which gtest reports as a failure.
ModuleSet parse(const std::string& yaml) {
  ModuleSet set;
  std::string error;
  EXPECT_TRUE(parseModules(yaml, "m.yml", set, error)) << error;
  return set;
}

// Each key lands in its own script or module field, and a key left out takes its default. In these
// cases the netbios module gets a 1000 ms timeout and ip_protocol falls back to Auto.
TEST(HttpModules, ReadsEveryKey) {
  // The third module writes its steps in YAML flow form. It must parse the same as the block form
  // used by redis_ping.
  const ModuleSet set = parse(
      "modules:\n"
      "  redis_ping:\n"
      "    prober: tcp\n"
      "    timeout: 2s\n"
      "    skip_first_expect: false\n"
      "    no_initial_send: true\n"
      "    steps:\n"
      "      - send: \"PING\\r\\n\"\n"
      "        expect: \"\\\\+PONG\"\n"
      "        reject: \"^-ERR\"\n"
      "    ip_protocol: ip6\n"
      "  nb:\n"
      "    prober: netbios\n"
      "    ip_protocol: ip4\n"
      "  any:\n"
      "    prober: udp\n"
      "    steps: [{send: x}]\n");
  ASSERT_EQ(set.size(), 3u);
  const ProbeModule& m = set.at("redis_ping");
  // prober: tcp selects CMD_TCP_PROBE, and prober: netbios selects CMD_NETBIOS_LOOKUP.
  EXPECT_EQ(m.script.command, CMD_TCP_PROBE);
  EXPECT_EQ(m.script.timeoutMs, 2000u);
  EXPECT_TRUE(m.script.noInitialSend);
  EXPECT_FALSE(m.script.skipFirstExpect);
  // The single step keeps send, expect and reject apart. The YAML escapes are undone, so "\\r\\n"
  // arrives as CR LF and the doubled backslash before + arrives as one.
  ASSERT_EQ(m.script.steps.size(), 1u);
  EXPECT_EQ(m.script.steps[0].send, "PING\r\n");
  EXPECT_EQ(m.script.steps[0].expect, "\\+PONG");
  EXPECT_EQ(m.script.steps[0].reject, "^-ERR");
  EXPECT_EQ(set.at("nb").script.command, CMD_NETBIOS_LOOKUP);
  EXPECT_EQ(set.at("nb").script.timeoutMs, 1000u);
  // ip6 is accepted on a tcp module. The errors test below shows the same value refused on a
  // netbios module.
  EXPECT_EQ(m.ipProtocol, IpProtocol::Ip6);
  EXPECT_EQ(set.at("nb").ipProtocol, IpProtocol::Ip4);
  EXPECT_EQ(set.at("any").ipProtocol, IpProtocol::Auto);
  // A 1m duration comes out exactly equal to kMaxModuleTimeoutMs. A 61s timeout is an error below,
  // so one minute sits right on the bound and is not clamped down to it.
  EXPECT_EQ(parse("modules:\n  long:\n    prober: netbios\n    timeout: 1m\n")
                .at("long")
                .script.timeoutMs,
            kMaxModuleTimeoutMs);
}

// Each bad file names the file, the line of the problem and the problem.
TEST(HttpModules, ErrorsNameFileLineAndProblem) {
  // Each case pairs a bad file with the start of the error it must give. The expected text leads
  // with "m.yml:" and the line number of the offending key.
  const struct {
    const char* yaml;
    const char* error;
  } cases[] = {
      {"modules:\n  a:\n    prober: icmp\n",
       "m.yml:3: module a: prober must be tcp, udp or netbios"},
      {"modules:\n  a:\n    timeout: 1s\n",
       "m.yml:3: module a: prober is missing (tcp, udp or netbios)"},
      {"modules:\n  a:\n    prober: tcp\n    timeout: soon\n",
       "m.yml:4: module a: timeout: 'soon' is not a duration"},
      {"modules:\n  a:\n    prober: tcp\n    colour: red\n",
       "m.yml:4: module a: unknown key 'colour'"},
      {"modules:\n  a:\n    prober: tcp\n    ip_protocol: ipv6\n",
       "m.yml:4: module a: ip_protocol must be auto, ip4 or ip6"},
      {"modules:\n  a:\n    prober: netbios\n    ip_protocol: ip6\n",
       "m.yml:4: module a: ip_protocol: netbios runs over IPv4 only"},
      {"modules:\n  a:\n    prober: tcp\n    steps:\n      - send: x\n      - send: x\n      - "
       "send: "
       "x\n      - send: x\n",
       "m.yml:5: module a: at most 3 steps"},
      {"modules:\n  a:\n    prober: tcp\n    steps:\n      - expect: \"(\"\n",
       "m.yml:5: module a: step 1 expect /(/ does not compile: missing ): ("},
      {"modules:\n  a:\n    prober: tcp\n    steps:\n      - sned: x\n",
       "m.yml:5: step 1: unknown key 'sned'"},
      {"modules:\n  a:\n    prober: udp\n    steps:\n      - expect: x\n",
       "m.yml:5: module a: step 1 send is required for udp: a UDP probe answers only what it is "
       "sent"},
      {"modules:\n  a:\n    prober: udp\n",
       "m.yml:3: module a: step 1 send is required for udp: a UDP probe answers only what it is "
       "sent"},
      {"modules:\n  a:\n    prober: netbios\n    steps:\n      - send: x\n",
       "m.yml:5: module a: a netbios probe has no steps"},
      {"modules:\n  a:\n    prober: tcp\n    steps:\n      - send: x\n        reject: \"a{2,1}\"\n",
       "m.yml:6: module a: step 1 reject /a{2,1}/ does not compile: invalid repetition size: "
       "{2,1}"},
      {"modules:\n  a:\n    prober: udp\n    skip_first_expect: true\n",
       "m.yml:4: module a: skip_first_expect is for tcp only"},
      {"modules:\n  a:\n    prober: udp\n    tls: true\n    steps:\n      - send: x\n",
       "m.yml:4: module a: tls is for tcp only"},
      {"modules:\n  a:\n    prober: tcp\n    tls: yes please\n",
       "m.yml:4: module a: tls must be true or false"},
      {"modules:\n  a:\n    prober: tcp\n    tls: true\n    min_cert_days: -1\n",
       "m.yml:5: module a: min_cert_days must be a whole number"},
      {"modules:\n  a:\n    prober: tcp\n    min_cert_days: 30\n",
       "m.yml:4: module a: min_cert_days needs tls or starttls_after"},
      {"modules:\n  a:\n    prober: tcp\n    tls: true\n    starttls_after: 1\n    steps:\n"
       "      - expect: x\n",
       "m.yml:5: module a: starttls_after and tls exclude each other"},
      {"modules:\n  a: [\n", "m.yml:3: "},
      {"mods:\n  a: {}\n", "m.yml:1: unknown key 'mods'"},
      {"modules:\n  a:\n    prober: tcp\n  a:\n    prober: udp\n",
       "m.yml:4: module a is defined twice"},
      // A module holds a connection for its timeout.
      {"modules:\n  a:\n    prober: tcp\n    timeout: 61s\n",
       "m.yml:4: module a: timeout: at most 60s"},
      // A few bytes of aliases can stand for gigabytes of modules.
      {"modules:\n  a: &m\n    prober: tcp\n  b: *m\n",
       "m.yml:4: YAML aliases (*name) are not allowed"},
      {"modules:\n  a:\n    prober: tcp\n    steps:\n      - &s {send: x}\n      - *s\n",
       "m.yml:6: YAML aliases (*name) are not allowed"},
  };
  // Each case starts from a set that already holds a module named "kept". A failed parse must
  // leave that set exactly as it was and must not merge in part of the bad file.
  for (const auto& c : cases) {
    ModuleSet set;
    set["kept"] = ProbeModule{};
    std::string error;
    EXPECT_FALSE(parseModules(c.yaml, "m.yml", set, error)) << c.yaml;
    // rfind(c.error, 0) is 0 only when error begins with c.error. This makes the check a prefix
    // match, so any detail after the expected text may vary. The "a: [" case, for example, pins
    // down only its location "m.yml:3: ".
    EXPECT_EQ(error.rfind(c.error, 0), 0u) << "got: " << error << "\nfor:\n" << c.yaml;
    // A bad file leaves what was there.
    EXPECT_EQ(set.size(), 1u);
  }
}

using testing_support::kCaPem;

// loadModules reads the file from disk, where parseModules is handed the text. A relative ca_file
// is looked for in the module file's own directory, and its contents become caPem.
TEST(HttpModules, ReadsTlsKeysAndTheTrustFileBesideTheModuleFile) {
  testkit::TempDir dir{"sonde-mod-tls"};
  std::ofstream(dir.file("ca.pem")) << kCaPem;
  std::ofstream(dir.file("m.yml")) << "modules:\n"
                                      "  https:\n"
                                      "    prober: tcp\n"
                                      "    tls: true\n"
                                      "    server_name: www.example\n"
                                      "    insecure: true\n"
                                      "    ca_file: ca.pem\n"
                                      "    min_cert_days: 30\n"
                                      "  imap:\n"
                                      "    prober: tcp\n"
                                      "    starttls_after: 2\n"
                                      "    steps:\n"
                                      "      - expect: \"^\\\\* OK\"\n"
                                      "      - send: \"a STARTTLS\\r\\n\"\n"
                                      "        expect: \"^a OK\"\n";
  ModuleSet set;
  std::string error;
  ASSERT_TRUE(loadModules(dir.file("m.yml"), set, error)) << error;
  const protocol::TlsScript& https = set.at("https").script.tls;
  // tls: true marks the handshake as implicit and leaves starttlsAfter at 0. The imap module is
  // the other way round: starttlsAfter is 2 and implicit is false.
  EXPECT_TRUE(https.implicit);
  EXPECT_FALSE(https.starttlsAfter);
  EXPECT_EQ(https.serverName, "www.example");
  EXPECT_TRUE(https.insecure);
  EXPECT_EQ(https.caPem, kCaPem);
  EXPECT_EQ(https.minCertDays, 30u);
  const protocol::TlsScript& imap = set.at("imap").script.tls;
  EXPECT_FALSE(imap.implicit);
  EXPECT_EQ(imap.starttlsAfter, 2u);
  // With no ca_file, caPem is empty.
  EXPECT_EQ(imap.caPem, "");

  // What the module's request carries: the settings, and as SNI the name
  // the target was written with unless the module names one.
  const message named = probeCommand(set.at("imap"), {0, 143, "mail.example", {}}, 1000);
  // starttls_after is carried in FLD_STARTTLS. FLD_TLS stays absent, because the connection starts
  // out plain.
  EXPECT_EQ(named.get<u32_id>(FLD_STARTTLS), 2u);
  EXPECT_FALSE(named.has(FLD_TLS));
  EXPECT_EQ(named.get<string_id>(FLD_SERVER_NAME), "mail.example");
  // A target written as an address literal has an empty name. When the module names no server
  // either, FLD_SERVER_NAME is left out.
  EXPECT_FALSE(probeCommand(set.at("imap"), {inet_addr("127.0.0.1"), 143, "", {}}, 1000)
                   .has(FLD_SERVER_NAME));
  // The module's server_name wins over the name the target was written with.
  const message fixed = probeCommand(set.at("https"), {0, 443, "other.example", {}}, 1000);
  EXPECT_TRUE(fixed.get<bool_id>(FLD_TLS));
  EXPECT_EQ(fixed.get<string_id>(FLD_SERVER_NAME), "www.example");
  EXPECT_TRUE(fixed.get<bool_id>(FLD_TLS_INSECURE));
  EXPECT_EQ(fixed.get<string_id>(FLD_CA_PEM), kCaPem);
  EXPECT_EQ(fixed.get<u32_id>(FLD_MIN_CERT_DAYS), 30u);
  // A plain module sends no name.
  ProbeModule plain;
  // forCommand builds the default script for the command, which has no TLS settings.
  plain.script = protocol::ProbeScript::forCommand(CMD_TCP_PROBE);
  EXPECT_FALSE(probeCommand(plain, {0, 80, "www.example", {}}, 1000).has(FLD_SERVER_NAME));
}

// A trust file that cannot serve is an error of the module file, at the
// line of ca_file, and the modules in use stay.
TEST(HttpModules, BadTrustFileIsAnErrorOfTheModuleFile) {
  testkit::TempDir dir{"sonde-mod-ca"};
  std::ofstream(dir.file("key.pem")) << "not a certificate\n";
  // The file is one byte over kMaxCaPemBytes, and the error message gives that limit as 65536
  // bytes.
  std::ofstream(dir.file("big.pem")) << std::string(protocol::kMaxCaPemBytes + 1, 'x');
  const std::string head = "modules:\n  a:\n    prober: tcp\n    tls: true\n    ca_file: ";
  const struct {
    std::string file;
    std::string error;
  } cases[] = {
      {"missing.pem", "m.yml:5: module a: ca_file: cannot read '" + dir.file("missing.pem") +
                          "': No such file or directory"},
      {dir.path(), "m.yml:5: module a: ca_file: cannot read '" + dir.path() + "': Is a directory"},
      {"big.pem",
       "m.yml:5: module a: ca_file: '" + dir.file("big.pem") + "' is larger than 65536 bytes"},
      {"key.pem", "m.yml:5: module a: ca_file "},
  };
  for (const auto& c : cases) {
    ModuleSet set;
    set["kept"] = ProbeModule{};
    std::string error;
    // The file name passed in is the full path of m.yml. That lets the relative names resolve
    // inside dir, while dir.path() is used as given. dir.file(c.error) prepends the same
    // directory, matching the full path that each error begins with.
    EXPECT_FALSE(parseModules(head + c.file + "\n", dir.file("m.yml"), set, error)) << c.file;
    EXPECT_EQ(error.rfind(dir.file(c.error), 0), 0u) << error;
    EXPECT_EQ(set.size(), 1u);
  }
}

// A file that cannot be read gives an error made of the path, a fixed phrase and the system's
// error text.
TEST(HttpModules, MissingFileIsNamed) {
  ModuleSet set;
  std::string error;
  EXPECT_FALSE(loadModules("/nonexistent/m.yml", set, error));
  EXPECT_EQ(error, "/nonexistent/m.yml: cannot read the module file: No such file or directory");
}

// The second step has an empty expect and reject. probeCommand then sends only its send field, as
// the command test below checks.
ProbeModule tcpModule() {
  ProbeModule m;
  m.name = "t";
  m.script = protocol::ProbeScript::forCommand(CMD_TCP_PROBE);
  m.script.steps = {{"PING\r\n", "\\+PONG", "^-ERR"}, {"QUIT\r\n", "", ""}};
  return m;
}

// Each case is a module, the target text, and the exact error it must give, with an empty error
// meaning the target was accepted. For tcp a port from 1 to 65535 is required. For netbios the
// host must stand alone. Among names, a trailing dot and an underscore are accepted, while an
// empty label, a space and a 64-character label are refused. "1.2.3" is refused rather than taken
// as a name.
TEST(HttpProbeText, TargetsAreAddressesOrNamesWithPortsWhereTheProberNeedsOne) {
  const char* kBadHost =
      "target: host must be an IPv4 address, an IPv6 address in brackets or a host name";
  ProbeModule nb;
  nb.script.command = CMD_NETBIOS_LOOKUP;
  const struct {
    const ProbeModule module;
    std::string text;
    const char* error;  // empty: accepted
  } cases[] = {
      {tcpModule(), "127.0.0.1:6379", ""},
      {tcpModule(), "127.0.0.1", "target: HOST:PORT expected"},
      {tcpModule(), "127.0.0.1:0", "target: port must be a number from 1 to 65535"},
      {tcpModule(), "127.0.0.1:65536", "target: port must be a number from 1 to 65535"},
      {tcpModule(), "127.0.0.1:6x", "target: port must be a number from 1 to 65535"},
      {tcpModule(), "example.org:80", ""},
      {tcpModule(), "example.org.:80", ""},
      {tcpModule(), "db_1.example:80", ""},
      {tcpModule(), "1.2.3:80", kBadHost},
      {tcpModule(), "a..b:80", kBadHost},
      {tcpModule(), "web server:80", kBadHost},
      {tcpModule(), std::string(64, 'a') + ".example:80", kBadHost},
      {tcpModule(), "[::1]:80", ""},
      {tcpModule(), "[2001:db8::7]:65535", ""},
      {tcpModule(), "::1:80", "target: an IPv6 address goes in brackets: [ADDR]:PORT"},
      {tcpModule(), "[::1]", "target: [ADDR]:PORT expected"},
      {tcpModule(), "[::1", "target: '[' without ']': an IPv6 address is written [ADDR]:PORT"},
      {tcpModule(), "[::1]80", "target: ':PORT' expected after ']'"},
      {tcpModule(), "[::g]:80", "target: not an IPv6 address in brackets"},
      {tcpModule(), "[]:80", "target: not an IPv6 address in brackets"},
      {nb, "[::1]", ""},
      {nb, "::1", "target: an IPv6 address goes in brackets: [ADDR]"},
      {nb, "127.0.0.1", ""},
      {nb, "nb.example", ""},
      {nb, "127.0.0.1:137", "target: a netbios target is a host alone (port 137 is implied)"},
  };
  for (const auto& c : cases) {
    std::string error;
    auto t = parseProbeTarget(c.module, c.text, error);
    // A value comes back exactly when no error was written, and a refusal leaves error holding the
    // text that is compared.
    EXPECT_EQ(t.has_value(), !*c.error) << c.text;
    EXPECT_EQ(error, c.error) << c.text;
  }
  std::string error;
  auto t = parseProbeTarget(tcpModule(), "127.1.2.3:6379", error);
  ASSERT_TRUE(t);
  // The address is compared with inet_addr's result, so it is kept in network byte order. A
  // literal leaves the name empty.
  EXPECT_EQ(t->address, inet_addr("127.1.2.3"));
  EXPECT_EQ(t->port, 6379);
  EXPECT_EQ(t->name, "");
  // A name is kept for the loop to resolve.
  t = parseProbeTarget(tcpModule(), "redis.example:6379", error);
  ASSERT_TRUE(t);
  EXPECT_EQ(t->name, "redis.example");
  EXPECT_EQ(t->address, 0u);
  EXPECT_EQ(t->port, 6379);
  // A bracketed IPv6 literal fills address6 and leaves name empty.
  t = parseProbeTarget(tcpModule(), "[2001:db8::7]:6379", error);
  ASSERT_TRUE(t);
  ASSERT_TRUE(t->address6);
  EXPECT_EQ(t->address6->str(), "2001:db8::7");
  EXPECT_EQ(t->name, "");
  EXPECT_EQ(t->port, 6379);
}

// The result is the module's timeout or the header's seconds less 500 ms, whichever is smaller. A
// result of 0 or less refuses the request. With the 5000 ms timeout of a default tcp script: "2"
// gives 2000 - 500 = 1500, "0.6" gives 100, "5.5" gives exactly 5000, and "0.5" leaves nothing and
// is refused. Text that is not a plain number, such as "abc", "2s", "-1" or the overflowing
// "1e999", is refused.
TEST(HttpProbeText, TimeoutIsTheModulesCutToTheScrapeTimeout) {
  const struct {
    const char* header;  // null: none
    uint32_t ms;         // 0: refused
  } cases[] = {
      {nullptr, 5000}, {"10", 5000}, {"5.5", 5000}, {"2", 1500},  {"0.6", 100},
      {"0.5", 0},      {"abc", 0},   {"-1", 0},     {"1e999", 0}, {"2s", 0},
  };
  for (const auto& c : cases) {
    std::string error;
    // A null header stands for a request without the scrape-timeout header, and the module's
    // timeout is used whole.
    auto ms = probeTimeoutMs(tcpModule(), c.header, error);
    if (c.ms) {
      ASSERT_TRUE(ms) << c.header << ": " << error;
      EXPECT_EQ(*ms, c.ms) << c.header;
    } else {
      EXPECT_FALSE(ms) << c.header;
      // Every refusal begins its error with the header's name.
      EXPECT_EQ(error.rfind("X-Prometheus-Scrape-Timeout-Seconds: ", 0), 0u) << error;
    }
  }
}

TEST(HttpProbeText, CommandCarriesTheModulesSteps) {
  // The address is carried as a big-endian field that holds the inet_addr value unchanged.
  const message m = probeCommand(tcpModule(), {inet_addr("127.0.0.9"), 7, "", {}}, 1500);
  EXPECT_EQ(m.get<u32_id>(FLD_CMD), CMD_TCP_PROBE);
  EXPECT_EQ(m.get<u32_id>(FLD_TIMEOUT), 1500u);
  EXPECT_EQ(m.get<be32_id>(FLD_ADDRESS), inet_addr("127.0.0.9"));
  EXPECT_EQ(m.get<u32_id>(FLD_PORT), 7u);
  EXPECT_EQ(m.get<string_id>(FLD_SEND1), "PING\r\n");
  EXPECT_EQ(m.get<string_id>(FLD_EXPECT1), "\\+PONG");
  EXPECT_EQ(m.get<string_id>(FLD_REJECT1), "^-ERR");
  EXPECT_EQ(m.get<string_id>(FLD_SEND2), "QUIT\r\n");
  // Empty strings are not sent. Step 2 therefore carries only FLD_SEND2, and no expect or reject
  // field appears for it.
  EXPECT_FALSE(m.has(FLD_EXPECT2));
  EXPECT_FALSE(m.has(FLD_REJECT1 + 1));
  // An IPv6 target goes in its own field, instead of the IPv4 one.
  const exporter::ProbeTarget six{0, 7, "", support::IP6Addr::parse("2001:db8::7")};
  const message m6 = probeCommand(tcpModule(), six, 1500);
  EXPECT_FALSE(m6.has(FLD_ADDRESS));
  EXPECT_EQ(m6.get<ip6_id>(FLD_ADDRESS6), six.address6->raw());
}

TEST(HttpProbeText, FailedStepAndConnectedComeFromTheReply) {
  // ERR_TIMEOUT maps to the status "timeout", and the plain failure further down maps to "failed".
  // FLD_STEP from the reply becomes probe_failed_step.
  message timedOut = errorMsg(ERR_TIMEOUT, "timeout");
  timedOut.insert<u32_id>(FLD_STEP, 2);
  ProbeResult r = probeResult(tcpModule(), timedOut, 0.25);
  EXPECT_FALSE(r.success);
  EXPECT_EQ(r.status, "timeout");
  const std::string text = probeMetricsText(tcpModule(), r);
  EXPECT_NE(text.find("\nprobe_success 0\n"), std::string::npos) << text;
  EXPECT_NE(text.find("\nprobe_failed_step 2\n"), std::string::npos) << text;
  // In these two cases a failed step of 2 gives probe_connected 1 and a failed step of 0 gives
  // probe_connected 0.
  EXPECT_NE(text.find("\nprobe_connected 1\n"), std::string::npos) << text;
  // The duration is printed with six decimals, so 0.25 is written as 0.250000.
  EXPECT_NE(text.find("\nprobe_duration_seconds 0.250000\n"), std::string::npos) << text;

  message refused = failedMsg("connect: Connection refused");
  refused.insert<u32_id>(FLD_STEP, 0);
  r = probeResult(tcpModule(), refused, 0.001);
  EXPECT_EQ(r.status, "failed");
  const std::string text2 = probeMetricsText(tcpModule(), r);
  EXPECT_NE(text2.find("\nprobe_failed_step 0\n"), std::string::npos) << text2;
  EXPECT_NE(text2.find("\nprobe_connected 0\n"), std::string::npos) << text2;
}

// A TLS reply's certificate as the blackbox exporter shows it: the same
// metric names, label names and label forms, so that its alert rules and
// dashboards work unchanged; on a failure too (an expired certificate's date
// is the point of the check), and not at all without a certificate.
TEST(HttpProbeText, CertificateMetricsHaveTheBlackboxExportersForms) {
  message ok;
  ok.insert<string_id>(FLD_TLS_VERSION, "TLSv1.3");
  ok.insert<string_id>(FLD_TLS_CIPHER, "TLS_AES_256_GCM_SHA384");
  ok.insert<u32_id>(FLD_CERT_NOT_AFTER, 1800604338);
  ok.insert<string_id>(FLD_CERT_SUBJECT, "CN=probe.test,O=Acme\\, Inc.,C=DE");
  ok.insert<string_id>(FLD_CERT_ISSUER, "CN=Test \"CA\"");
  ok.insert<string_id>(
      FLD_CERT_SAN, "probe.test,127.0.0.1,::1,www.probe.test,ops@probe.test,https://probe.test/");
  ok.insert<string_id>(FLD_CERT_SHA256,
                       std::string("\x4b\xf9\x00\xff", 4) + std::string(28, '\x01'));
  ProbeModule tls = tcpModule();
  // Marking the module implicit-TLS is what lets the certificate metrics be written.
  tls.script.tls.implicit = true;
  const std::string text = probeMetricsText(tls, probeResult(tls, ok, 0.01));
  EXPECT_NE(text.find("\nprobe_ssl_earliest_cert_expiry 1800604338\n"), std::string::npos) << text;
  EXPECT_NE(text.find("\nprobe_tls_version_info{version=\"TLS 1.3\"} 1\n"), std::string::npos)
      << text;
  // The digest's first four bytes are followed by 28 bytes of 0x01, so the hex written is
  // "4bf900ff" and then "01" 28 times.
  std::string fingerprint = "4bf900ff";
  for (int i = 0; i < 28; ++i) fingerprint += "01";
  EXPECT_NE(text.find("\nprobe_ssl_last_chain_info{fingerprint_sha256=\"" + fingerprint +
                      "\",issuer=\"CN=Test \\\"CA\\\"\",subject=\"CN=probe.test,O=Acme\\\\, "
                      "Inc.,C=DE\",subjectalternative=\"probe.test,www.probe.test\"} 1\n"),
            std::string::npos)
      << text;
  // Each metric once, with its HELP and TYPE.
  for (const char* name :
       {"probe_ssl_earliest_cert_expiry", "probe_ssl_last_chain_info", "probe_tls_version_info"}) {
    EXPECT_NE(text.find(std::string("# TYPE ") + name + " gauge\n"), std::string::npos) << name;
    EXPECT_NE(text.find(std::string("# HELP ") + name + " "), std::string::npos) << name;
  }

  // Expired: a failure that still carries the certificate.
  message expired = failedMsg("tls: certificate verify failed: certificate has expired");
  // This reply is a failure that still carries a not-after time and a digest. The expiry metric
  // must come out from it all the same.
  expired.insert<u32_id>(FLD_STEP, 0);
  expired.insert<u32_id>(FLD_CERT_NOT_AFTER, 1700000000);
  expired.insert<string_id>(FLD_CERT_SHA256, std::string(32, '\0'));
  const ProbeResult er = probeResult(tls, expired, 0.01);
  const std::string etext = probeMetricsText(tls, er);
  EXPECT_NE(etext.find("\nprobe_success 0\n"), std::string::npos) << etext;
  EXPECT_NE(etext.find("\nprobe_ssl_earliest_cert_expiry 1700000000\n"), std::string::npos)
      << etext;
  // No handshake ended: no version.
  EXPECT_EQ(etext.find("probe_tls_version_info"), std::string::npos) << etext;
  // The log says what the certificate was.
  EXPECT_NE(probeLogText(tls, "x:1", message(), er).find("expires 2023-11-14T22:13:20Z"),
            std::string::npos);

  // Refused before any handshake: no certificate metrics at all.
  message refused = failedMsg("connect: Connection refused");
  // This failure carries no certificate fields, so no probe_ssl or probe_tls line is written at
  // all.
  const std::string rtext = probeMetricsText(tls, probeResult(tls, refused, 0.01));
  EXPECT_EQ(rtext.find("probe_ssl"), std::string::npos) << rtext;
  EXPECT_EQ(rtext.find("probe_tls"), std::string::npos) << rtext;
}

// Label values from the wire are escaped and made UTF-8.
TEST(HttpProbeText, NetbiosInfoLabelsAreEscaped) {
  ProbeModule nb;
  nb.name = "nb";
  nb.script = protocol::ProbeScript::forCommand(CMD_NETBIOS_LOOKUP);
  message reply;
  // The seven bytes hold a quote, a backslash, a newline and the single byte 0xe9. They come out
  // as \", \\, \n and the two-byte UTF-8 form c3 a9.
  reply.insert<string_id>(FLD_NAME, std::string("WS\"1\\\n\xe9", 7));
  reply.insert<string_id>(FLD_GROUP_NAME, "WORKGROUP");
  // The six raw MAC bytes are written as lowercase hex pairs joined by colons.
  reply.insert<string_id>(FLD_MAC, std::string("\x00\x11\x22\x33\x44\xff", 6));
  const std::string text = probeMetricsText(nb, probeResult(nb, reply, 0.01));
  EXPECT_NE(text.find("probe_netbios_info{name=\"WS\\\"1\\\\\\n\xc3\xa9\",group=\"WORKGROUP\","
                      "mac=\"00:11:22:33:44:ff\"} 1\n"),
            std::string::npos)
      << text;
  // A reply with no error and no FLD_STEP writes no probe_failed_step line.
  EXPECT_EQ(text.find("probe_failed_step"), std::string::npos);
}

}  // namespace

namespace {

// The example installed beside the docs is a valid module file.
TEST(HttpModules, ExampleFileLoads) {
  ModuleSet set;
  std::string error;
  // SONDE_SOURCE_DIR points at the source tree, so the file checked is the one that ships.
  ASSERT_TRUE(loadModules(SONDE_SOURCE_DIR "/packaging/modules.yml", set, error)) << error;
  EXPECT_EQ(set.count("redis_ping"), 1u);
  // smtp_ehlo uses three steps, the most that a module may have.
  EXPECT_EQ(set.at("smtp_ehlo").script.steps.size(), 3u);
}

}  // namespace
