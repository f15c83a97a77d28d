// The web configuration of the HTTP road: basic auth against bcrypt hashes
// (checked through the system's crypt library) and TLS, with an in-process
// server, curl as the client and a certificate openssl makes for the test.
#include <arpa/inet.h>
#include <crypt.h>
#include <gtest/gtest.h>

#include <fstream>
#include <future>

#include "exporter/http_server.hpp"
#include "exporter/http_web_config.hpp"
#include "service/probe_looper.hpp"
#include "support/harness.hpp"
#include "support/http_client.hpp"
#include "support/loopback.hpp"
#include "testkit/process.hpp"
#include "testkit/temp_dir.hpp"

using namespace std::chrono_literals;
using testing_support::HttpAnswer;

namespace {

std::string bcrypt(const std::string& password) {
  const char* salt = crypt_gensalt("$2b$", 4, nullptr, 0);
  EXPECT_NE(salt, nullptr);
  return crypt(password.c_str(), salt);
}

std::string base64(const std::string& in) {
  static const char* t = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  size_t i = 0;
  for (; i + 2 < in.size(); i += 3) {
    const unsigned v =
        (unsigned char)in[i] << 16 | (unsigned char)in[i + 1] << 8 | (unsigned char)in[i + 2];
    for (int s = 18; s >= 0; s -= 6) out += t[(v >> s) & 63];
  }
  if (i + 1 == in.size()) {
    const unsigned v = (unsigned char)in[i] << 16;
    out += std::string{t[v >> 18], t[(v >> 12) & 63], '=', '='};
  } else if (i + 2 == in.size()) {
    const unsigned v = (unsigned char)in[i] << 16 | (unsigned char)in[i + 1] << 8;
    out += std::string{t[v >> 18], t[(v >> 12) & 63], t[(v >> 6) & 63], '='};
  }
  return out;
}

class HttpWeb : public ::testing::Test {
 protected:
  void SetUp() override {
    prepareService(looper);
    looper.serveInProcess();
  }
  void start(const std::string& webConfig) {
    std::ofstream(dir.file("web.yml")) << webConfig;
    exporter::HttpOptions options;
    options.address.sin_family = AF_INET;
    options.address.sin_addr.s_addr = address;
    options.webConfigPath = dir.file("web.yml");
    std::string error;
    server = exporter::HttpServer::start(looper, options, error);
    ASSERT_TRUE(server) << error;
    port = server->port();
  }
  template <typename Fn>
  auto onThread(Fn fn) {
    auto f = std::async(std::launch::async, fn);
    testing_support::runUntil(
        looper, [&] { return f.wait_for(0s) == std::future_status::ready; }, 60s);
    return f.get();
  }
  HttpAnswer get(const std::string& headers) {
    return onThread([&] { return testing_support::httpGet(address, port, "/metrics", headers); });
  }
  std::string host() const {
    char buf[INET_ADDRSTRLEN];
    inet_ntop(AF_INET, &address, buf, sizeof buf);
    return buf;
  }

  ProbeLooper looper;
  testkit::TempDir dir{"sonde-web"};
  uint32_t address = testing_support::uniqueLoopback();
  uint16_t port = 0;
  std::unique_ptr<exporter::HttpServer> server;
};

TEST_F(HttpWeb, BasicAuthAdmitsOnlyTheRightPassword) {
  start("basic_auth_users:\n  alice: " + bcrypt("s3cret") + "\n");
  const struct {
    std::string headers;
    int status;
  } cases[] = {
      {"", 401},
      {"Authorization: Basic " + base64("alice:wrong") + "\r\n", 401},
      {"Authorization: Basic " + base64("bob:s3cret") + "\r\n", 401},
      {"Authorization: Basic " + base64("alice:s3cret") + "\r\n", 200},
      // Verified once, then remembered: the same answer.
      {"Authorization: Basic " + base64("alice:s3cret") + "\r\n", 200},
  };
  for (const auto& c : cases) {
    const HttpAnswer a = get(c.headers);
    EXPECT_EQ(a.status, c.status) << c.headers;
    if (c.status == 401) {
      EXPECT_NE(a.headers.find("WWW-Authenticate: Basic realm=\"sonde\""), std::string::npos);
      EXPECT_EQ(a.body, "unauthorized\n");
    }
  }
}

// Each wrong password costs a bcrypt check of the loop's time: a burst of
// them is cut short.
TEST_F(HttpWeb, PasswordGuessingIsLimited) {
  exporter::BasicAuth auth({{"alice", bcrypt("s3cret")}});
  int tooMany = 0;
  for (int i = 0; i < 30; ++i)
    tooMany += auth.check("alice", "guess" + std::to_string(i), 5000) ==
               exporter::BasicAuth::Verdict::TooMany;
  EXPECT_EQ(tooMany, 30 - int(exporter::BasicAuth::kChecksPerSecond));
  // The next second has a fresh budget.
  EXPECT_EQ(auth.check("alice", "s3cret", 6000), exporter::BasicAuth::Verdict::Allowed);
}

TEST_F(HttpWeb, TlsServesHttps) {
  const testkit::RunResult cert =
      testkit::run({"openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "1",
                    "-subj", "/CN=" + host(), "-addext", "subjectAltName=IP:" + host(), "-keyout",
                    dir.file("key.pem"), "-out", dir.file("cert.pem")});
  ASSERT_EQ(cert.exitStatus, 0) << cert.err;
  start("tls_server_config:\n  cert_file: " + dir.file("cert.pem") +
        "\n  key_file: " + dir.file("key.pem") + "\n");
  const std::string url = "https://" + host() + ":" + std::to_string(port) + "/metrics";
  const testkit::RunResult r = onThread([&] {
    return testkit::run({"curl", "-sS", "--max-time", "20", "--cacert", dir.file("cert.pem"), url});
  });
  EXPECT_EQ(r.exitStatus, 0) << r.err;
  EXPECT_NE(r.out.find("\nsonde_commands_in_flight 0\n"), std::string::npos) << r.out;
  // Plain HTTP gets no answer from a TLS listener.
  EXPECT_EQ(get("").status, 0);
}

TEST(HttpWebConfig, ErrorsNameFileLineAndProblem) {
  testkit::TempDir dir{"sonde-webcfg"};
  const struct {
    std::string yaml;
    std::string error;
  } cases[] = {
      {"basic_auth_users:\n  alice: plain\n",
       ":2: the password of alice must be a bcrypt hash ($2b$...)"},
      {"tls_server_config:\n  cert_file: /nonexistent.pem\n  key_file: /nonexistent.pem\n",
       ":2: cert_file: cannot read /nonexistent.pem"},
      {"tls_server_config:\n  cert_file: " + dir.file("web.yml") + "\n",
       ":2: tls_server_config needs both cert_file and key_file"},
      {"tls:\n  x: 1\n", ":1: unknown key 'tls'"},
  };
  for (const auto& c : cases) {
    std::ofstream(dir.file("web.yml")) << c.yaml;
    exporter::WebConfig config;
    std::string error;
    EXPECT_FALSE(exporter::loadWebConfig(dir.file("web.yml"), config, error)) << c.yaml;
    EXPECT_EQ(error, dir.file("web.yml") + c.error) << c.yaml;
  }
}

}  // namespace
