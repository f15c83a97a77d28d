// STARTTLS against a real IMAP server (dovecot): three steps, the greeting
// and STARTTLS in the clear, the last over TLS, through sonded's /probe and
// through the client.
#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <nlohmann/json.hpp>

#include "support/http_client.hpp"
#include "support/imap_server.hpp"
#include "support/ip_addr.hpp"
#include "support/loopback.hpp"
#include "support/tls_peers.hpp"
#include "testkit/process.hpp"
#include "testkit/temp_dir.hpp"
#include "testkit/wait.hpp"

using namespace std::chrono_literals;
using testing_support::HttpAnswer;

namespace {

// The steps of an IMAP STARTTLS probe, in a module's words.
constexpr const char* kImapSteps =
    "    starttls_after: 2\n"
    "    steps:\n"
    "      - expect: \"^\\\\* OK\"\n"
    "      - send: \"a STARTTLS\\r\\n\"\n"
    "        expect: \"^a OK\"\n"
    "      - send: \"b CAPABILITY\\r\\n\"\n"
    "        expect: \"^b OK\"\n";

class ImapStartTls : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(imap.ready()) << imap.log();
    std::ofstream(dir.file("ca.pem")) << pki.caPem();
    std::ofstream(dir.file("modules.yml"))
        << "modules:\n"
        << "  imap:\n    prober: tcp\n    timeout: 3s\n    ca_file: ca.pem\n"
        << "    server_name: mail.test\n"
        << kImapSteps << "  imap_wrong_name:\n    prober: tcp\n    timeout: 3s\n"
        << "    ca_file: ca.pem\n    server_name: other.test\n"
        << kImapSteps << "  imap_system_store:\n    prober: tcp\n    timeout: 3s\n"
        << "    server_name: mail.test\n"
        << kImapSteps;
    sonded = std::make_unique<testkit::Process>(testkit::Process::spawn(
        {SONDE_BIN_DIR "/sonded"}, {{"SONDE_BUS", "unix:" + dir.file("s.sock")},
                                    {"SONDE_HTTP", support::IPAddr{address}.str() + ":0"},
                                    {"SONDE_MODULES", dir.file("modules.yml")}}));
    ASSERT_TRUE(sonded->waitForOutput("http: listening on ", 10s)) << sonded->output();
    const std::string out = sonded->output();
    const size_t at = out.find("http: listening on ");
    port = uint16_t(std::stoi(out.substr(out.find(':', at + 19) + 1)));
  }

  testing_support::TestPki pki;
  testing_support::ImapServer imap{pki.leaf("mail.test")};
  testkit::TempDir dir{"sonde-imap-probe"};
  uint32_t address = testing_support::uniqueLoopback();
  uint16_t port = 0;
  std::unique_ptr<testkit::Process> sonded;
};

bool has(const std::string& text, const std::string& line) {
  return ("\n" + text).find("\n" + line + "\n") != std::string::npos;
}

TEST_F(ImapStartTls, ProbeModuleRunsItsLastStepOverTls) {
  const struct {
    const char* module;
    std::vector<std::string> lines;  // in the metrics
    const char* log;                 // in the debug log
  } cases[] = {
      {"imap",
       {"probe_success 1", "probe_tls_version_info{version=\"TLS 1.3\"} 1"},
       // The answer to CAPABILITY, which only TLS carried.
       "b OK"},
      {"imap_wrong_name",
       {"probe_success 0", "probe_failed_step 2"},
       "result: failed: tls: certificate verify failed: "},
      {"imap_system_store",
       {"probe_success 0", "probe_failed_step 2"},
       "result: failed: tls: certificate verify failed: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.module);
    const std::string query = "/probe?module=" + std::string(c.module) + "&target=" + imap.target();
    const HttpAnswer metrics = testing_support::httpGet(address, port, query);
    ASSERT_EQ(metrics.status, 200) << metrics.body;
    for (const std::string& line : c.lines)
      EXPECT_TRUE(has(metrics.body, line)) << line << "\n" << metrics.body << imap.log();
    // The certificate, on the failures too.
    EXPECT_NE(metrics.body.find("subject=\"CN=mail.test\",subjectalternative=\"mail.test\"} 1\n"),
              std::string::npos)
        << metrics.body;
    EXPECT_NE(metrics.body.find("\nprobe_ssl_earliest_cert_expiry "), std::string::npos);
    const HttpAnswer log = testing_support::httpGet(address, port, query + "&debug=true");
    EXPECT_NE(log.body.find(c.log), std::string::npos) << log.body;
  }
}

// The client: the same three steps, the SNI the host name the target was
// written with (resolved through a hosts file of the test's own), the
// certificate on the line. A name the certificate does not carry fails
// step 2, the handshake's; --sni names the server instead.
TEST_F(ImapStartTls, ClientSendsTheNameItWasGiven) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root for a hosts file of its own (unshare -m)";
  const std::string ip = support::IPAddr{imap.address()}.str();
  std::ofstream(dir.file("hosts")) << ip << " mail.test\n" << ip << " other.test\n";
  const std::string port = imap.target().substr(imap.target().find(':'));
  auto sonde = [&](const std::vector<std::string>& args) {
    std::string cmd =
        "mount --bind " + dir.file("hosts") + " /etc/hosts && exec " SONDE_BIN_DIR "/sonde";
    for (const std::string& a : args) cmd += " " + a;
    cmd += " --ca " + dir.file("ca.pem") +
           " --expect1 '^\\* OK' --send2 'a STARTTLS\\r\\n' --expect2 '^a OK'"
           " --send3 'b CAPABILITY\\r\\n' --expect3 '^b OK' --starttls 2";
    return testkit::run({"unshare", "-m", "sh", "-c", cmd}, {}, 20s);
  };
  const struct {
    std::vector<std::string> args;
    int exitStatus;
    std::string shown;  // in standard output
  } cases[] = {
      {{"tcp", "mail.test" + port}, 0, "ok "},
      {
          {"tcp", "other.test" + port},
          1,
          "failed  ",
      },
      {{"tcp", "other.test" + port, "--sni", "mail.test"}, 0, "ok "},
  };
  for (const auto& c : cases) {
    const testkit::RunResult r = sonde(c.args);
    SCOPED_TRACE(c.args[1]);
    EXPECT_EQ(r.exitStatus, c.exitStatus) << r.out << r.err << imap.log();
    EXPECT_NE(r.out.find(c.shown), std::string::npos) << r.out;
    if (c.exitStatus == 0) {
      // A 30-day leaf made moments ago: 29 days and some hours left, or
      // 30 within the second it was made (notAfter has whole seconds).
      EXPECT_NE(r.out.find("TLSv1.3, cert expires "), std::string::npos) << r.out;
      EXPECT_TRUE(r.out.find(" (29 days)\n") != std::string::npos ||
                  r.out.find(" (30 days)\n") != std::string::npos)
          << r.out;
    } else {
      EXPECT_NE(r.out.find("step 2, tls: certificate verify failed: "), std::string::npos) << r.out;
    }
  }

  // JSON: the certificate's keys, and what the last step received over TLS.
  const testkit::RunResult r = sonde({"--json", "tcp", imap.target(), "--sni", "mail.test"});
  ASSERT_EQ(r.exitStatus, 0) << r.out << r.err;
  const auto j = nlohmann::json::parse(r.out, nullptr, false);
  ASSERT_FALSE(j.is_discarded()) << r.out;
  EXPECT_EQ(j["status"], "ok");
  EXPECT_EQ(j["tls_version"], "TLSv1.3");
  EXPECT_EQ(j["cert_subject"], "CN=mail.test");
  EXPECT_EQ(j["cert_san"], "mail.test");
  EXPECT_EQ(j["cert_sha256"].get<std::string>().size(), 64u);
  EXPECT_EQ(j["cert_not_after"].get<std::string>().size(), 20u) << r.out;  // 2027-01-12T08:00:00Z
  EXPECT_NE(j["received"].get<std::string>().find("b OK"), std::string::npos) << r.out;
}

}  // namespace
