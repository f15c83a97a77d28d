// STARTTLS against a real IMAP server (dovecot): three steps, the greeting
// and STARTTLS in the clear, the last over TLS, through sonded's /probe and
// through the client.
#include <gtest/gtest.h>

#include <fstream>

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

}  // namespace
