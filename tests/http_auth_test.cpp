// The web configuration of the HTTP road: basic auth against bcrypt hashes
// (checked through the system's crypt library) and TLS, with an in-process
// server, curl as the client and a certificate openssl makes for the test.
#include <arpa/inet.h>
#include <crypt.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <future>

#include "exporter/http_server.hpp"
#include "exporter/http_web_config.hpp"
#include "mbus/diagnostics.hpp"
#include "mbus/timer.hpp"
#include "service/probe_looper.hpp"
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

namespace {

std::string bcrypt(const std::string& password, unsigned long cost = 4) {
  const char* salt = crypt_gensalt("$2b$", cost, nullptr, 0);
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

class HttpWeb : public testing_support::InProcessHttp {
 protected:
  HttpWeb() : InProcessHttp("sonde-web") {}
  void start(const std::string& webConfig) {
    std::ofstream(dir.file("web.yml")) << webConfig;
    exporter::HttpOptions options;
    options.webConfigPath = dir.file("web.yml");
    startServer(options);
  }
  template <typename Fn>
  auto onThread(Fn fn) {
    return InProcessHttp::onThread(fn, 60s);
  }
  HttpAnswer get(const std::string& headers, uint32_t from = 0,
                 const std::string& path = "/metrics", const std::string& verb = "GET") {
    return onThread([&] {
      return testing_support::httpExchangeFrom(from, address, port,
                                               verb + " " + path +
                                                   " HTTP/1.1\r\nHost: sonde\r\nConnection: "
                                                   "close\r\nContent-Length: 0\r\n" +
                                                   headers + "\r\n");
    });
  }
  static std::string basic(const std::string& user, const std::string& password) {
    return "Authorization: Basic " + base64(user + ":" + password) + "\r\n";
  }
  std::string host() const {
    char buf[INET_ADDRSTRLEN];
    inet_ntop(AF_INET, &address, buf, sizeof buf);
    return buf;
  }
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

// What the limiter keeps per address: checks failed or still running count
// against kFailuresAllowed; the failure that reaches it blocks the address
// (once, the trip) until kBlockMs later; other addresses are untouched.
TEST(BasicAuthLimits, FailuresPerAddressBlockThatAddressOnly) {
  exporter::BasicAuth auth({{"alice", bcrypt("s3cret")}});
  constexpr uint32_t a = 1, b = 2;
  constexpr uint32_t n = exporter::BasicAuth::kFailuresAllowed;
  uint64_t now = 1000;
  for (uint32_t i = 0; i < n; ++i) {
    ASSERT_TRUE(auth.mayTry(a, now)) << i;
    auth.began(a, now);
  }
  // Checks still running count: no sixth may start meanwhile.
  EXPECT_FALSE(auth.mayTry(a, now));
  int trips = 0;
  for (uint32_t i = 0; i < n; ++i) trips += auth.ended(a, true, now);
  EXPECT_EQ(trips, 1);
  EXPECT_FALSE(auth.mayTry(a, now + 1000));
  EXPECT_TRUE(auth.mayTry(b, now + 1000));
  // A success is no failure.
  auth.began(b, now);
  EXPECT_FALSE(auth.ended(b, false, now));
  now += exporter::BasicAuth::kBlockMs;
  EXPECT_TRUE(auth.mayTry(a, now));
}

TEST(BasicAuthLimits, RemembersTheLatestCredentialsOnly) {
  exporter::BasicAuth auth({{"alice", bcrypt("s3cret")}});
  auth.remember("alice", "s3cret");
  EXPECT_TRUE(auth.remembered("alice", "s3cret"));
  EXPECT_FALSE(auth.remembered("alice", "s3cret2"));
  EXPECT_FALSE(auth.remembered("alic", "es3cret"));
  for (size_t i = 0; i < exporter::BasicAuth::kRemembered; ++i)
    auth.remember("alice", "other" + std::to_string(i));
  // The oldest went first.
  EXPECT_FALSE(auth.remembered("alice", "s3cret"));
  EXPECT_TRUE(auth.remembered("alice", "other0"));
}

// A check of the documented cost (12: about 0.2 s) runs off the loop: the
// loop's 10 ms timer keeps its pace while wrong passwords are checked, and a
// user nobody configured costs as much time as a wrong password of a real
// one, so that the answer's time tells nothing about who exists.
TEST_F(HttpWeb, PasswordChecksLeaveTheLoopFreeAndTakeAsLongForAnyone) {
  start("basic_auth_users:\n  alice: " + bcrypt("s3cret", 12) + "\n");
  using Clock = std::chrono::steady_clock;
  auto last = Clock::now();
  Clock::duration worstGap{};
  std::function<void()> tick;
  mbus::Timer pace;
  tick = [&] {
    const auto now = Clock::now();
    worstGap = std::max(worstGap, now - last);
    last = now;
    pace = mbus::Timer(looper, 1, tick);
  };
  pace = mbus::Timer(looper, 1, tick);
  const auto timed = [&](const std::string& headers) {
    const auto begin = Clock::now();
    const int status = get(headers).status;
    return std::make_pair(status, std::chrono::duration<double, std::milli>(Clock::now() - begin));
  };
  // The first check also waits for the thread's own hash of that cost.
  const auto [wrongStatus, wrong] = timed(basic("alice", "wrong"));
  const auto [wrongStatus2, wrong2] = timed(basic("alice", "wrong2"));
  const auto [unknownStatus, unknown] = timed(basic("mallory", "s3cret"));
  pace.cancel();
  EXPECT_EQ(wrongStatus, 401);
  EXPECT_EQ(wrongStatus2, 401);
  EXPECT_EQ(unknownStatus, 401);
  EXPECT_GT(wrong2.count(), 100) << "the check should have run";
  EXPECT_GT(unknown.count(), wrong2.count() / 2) << "an unknown user answered at once";
  const double worstGapMs = std::chrono::duration<double, std::milli>(worstGap).count();
  // A check run on the loop would stop it for the whole check; a loaded
  // host stretches the gaps and the check alike.
  EXPECT_LT(worstGapMs, wrong2.count() / 2) << "the loop stood still during a check";
}

// Wrong passwords from one address: each is a check, until the limit; then
// that address gets 429 at once, and one line says so. Another address
// still gets its check, and the right password its answer.
TEST_F(HttpWeb, FailedLoginsBlockTheirAddressWithOneLine) {
  start("basic_auth_users:\n  alice: " + bcrypt("s3cret") + "\n");
  std::vector<std::string> lines;
  mbus::setDiagSink([&](std::string_view line) { lines.emplace_back(line); });
  const uint32_t guesser = testing_support::uniqueLoopback();
  const uint32_t other = testing_support::uniqueLoopback();
  for (uint32_t i = 0; i < exporter::BasicAuth::kFailuresAllowed; ++i)
    EXPECT_EQ(get(basic("alice", "guess" + std::to_string(i)), guesser).status, 401) << i;
  const HttpAnswer blocked = get(basic("alice", "guess"), guesser);
  EXPECT_EQ(blocked.status, 429);
  EXPECT_EQ(blocked.body, "too many failed logins from your address, try again later\n");
  EXPECT_EQ(get(basic("alice", "s3cret"), guesser).status, 429);
  EXPECT_EQ(get(basic("alice", "wrong"), other).status, 401);
  EXPECT_EQ(get(basic("alice", "s3cret"), other).status, 200);
  // Verified once, the right password passes from anywhere.
  EXPECT_EQ(get(basic("alice", "s3cret"), guesser).status, 200);
  mbus::setDiagSink(nullptr);
  const std::string line = "http: 5 failed logins from " + support::IPAddr{guesser}.str() +
                           ", its logins get 429 for 60 s";
  EXPECT_EQ(std::count(lines.begin(), lines.end(), line), 1) << testing::PrintToString(lines);
}

// Reloading, like every endpoint, asks for the password when auth is on.
TEST_F(HttpWeb, ReloadNeedsThePassword) {
  start("basic_auth_users:\n  alice: " + bcrypt("s3cret") + "\n");
  EXPECT_EQ(get("", 0, "/-/reload", "POST").status, 401);
  // No module file: the reload itself fails, past the password.
  EXPECT_EQ(get(basic("alice", "s3cret"), 0, "/-/reload", "POST").status, 500);
}

// sonded with basic auth has a password thread: a SIGTERM must still reach
// the loop and end the service cleanly, never the thread (whose default
// action would kill the process).
TEST_F(HttpWeb, SondedWithAuthStopsCleanlyOnSigterm) {
  std::ofstream(dir.file("web.yml")) << "basic_auth_users:\n  alice: " << bcrypt("s3cret") << "\n";
  testkit::Process sonded = testkit::Process::spawn({SONDE_BIN_DIR "/sonded"},
                                                    {{"SONDE_BUS", "unix:" + dir.file("s.sock")},
                                                     {"SONDE_HTTP", host() + ":0"},
                                                     {"SONDE_WEB_CONFIG", dir.file("web.yml")}});
  // Serving its bus: it takes its signals by then.
  ASSERT_TRUE(testkit::waitForUnixSocket(dir.file("s.sock"))) << sonded.output();
  EXPECT_EQ(sonded.stop(SIGTERM), 0) << sonded.output();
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
       ":2: cert_file: cannot read /nonexistent.pem: No such file or directory"},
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
