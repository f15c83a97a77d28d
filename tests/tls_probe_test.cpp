// The TCP probe over TLS: against nginx with certificates of a private
// authority made here, through STARTTLS after a plain exchange, against
// peers that stall, flood or reset mid-handshake, and with TLS settings a
// request may not carry.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <ctime>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "mbus/reserved.hpp"
#include "protocol/fields.hpp"
#include "support/fake_tcp_server.hpp"
#include "support/harness.hpp"
#include "support/probe_messages.hpp"
#include "support/tls_peers.hpp"

using mbus::bool_id;
using mbus::string_id;
using mbus::u32_id;
using testing_support::describeReply;
using testing_support::FakeTcpServer;
using testing_support::KeyPair;
using testing_support::PeerConnection;
using testing_support::probeCommand;
using testing_support::ProbeScript;
using testing_support::ServiceHarness;
using testing_support::TestPki;
using testing_support::TlsListener;
using testing_support::TlsNginx;
using namespace std::chrono_literals;

namespace {

// Step 1 of most probes sends this request. The test body compares a case's send against it: only
// a case that sent exactly this request checks for a 200 status line.
const std::string kGet = "GET / HTTP/1.0\r\n\r\n";

// TLS settings of a request; unset ones are left out.
struct Tls {
  // Defaults to true, so a case that sets only a server name gets TLS from the first byte.
  // STARTTLS cases must clear it, because FLD_TLS and FLD_STARTTLS exclude each other (see the
  // BothWays rule).
  bool implicit = true;
  // The step after which the handshake runs. The request rules accept only 1 or 2, and 2 needs an
  // expect at step 2.
  std::optional<uint32_t> starttls = {};
  // Empty leaves FLD_SERVER_NAME out. The NoNameNoCheck case expects "ok" with the good.test
  // certificate, so no name means no host name check and the listener's default certificate.
  std::string serverName = {};
  bool trustCa = true;  // FLD_CA_PEM: the test authority; else the system's store
  bool insecure = false;
  // Sent only when set. With 31 the 30-day leaf fails, and with 29 it passes.
  std::optional<uint32_t> minCertDays = {};
};

// Starts from the plain TCP probe command and adds only the TLS fields that are set. The
// authority's PEM is passed in because it lives in the shared world, not in the settings.
mbus::message tlsProbe(uint32_t address, uint16_t port, const ProbeScript& script, const Tls& t,
                       const std::string& caPem) {
  mbus::message m = probeCommand(CMD_TCP_PROBE, address, port, script);
  if (t.implicit) m.insert<bool_id>(FLD_TLS, true);
  if (t.starttls) m.insert<u32_id>(FLD_STARTTLS, *t.starttls);
  if (!t.serverName.empty()) m.insert<string_id>(FLD_SERVER_NAME, t.serverName);
  // When trustCa is cleared, the probe falls back to the system's store, which does not know the
  // test authority. UntrustedAuthority expects that verify failure.
  if (t.trustCa) m.insert<string_id>(FLD_CA_PEM, caPem);
  if (t.insecure) m.insert<bool_id>(FLD_TLS_INSECURE, true);
  if (t.minCertDays) m.insert<u32_id>(FLD_MIN_CERT_DAYS, *t.minCertDays);
  return m;
}

// SHA-256 of the certificate in a PEM file, as FLD_CERT_SHA256 carries it.
std::string fingerprintOf(const std::string& pemFile) {
  // The custom deleter closes the file on every return path, including the early returns below.
  std::unique_ptr<FILE, decltype(&fclose)> f(fopen(pemFile.c_str(), "r"), &fclose);
  // These marker strings can never equal a 32-byte SHA-256 digest. A missing or bad file therefore
  // shows up as a readable mismatch in EXPECT_EQ instead of a crash.
  if (!f) return "no file";
  std::unique_ptr<X509, decltype(&X509_free)> cert(
      PEM_read_X509(f.get(), nullptr, nullptr, nullptr), &X509_free);
  // EVP_MAX_MD_SIZE fits any digest. For SHA-256, X509_digest sets n to 32.
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  if (!cert || !X509_digest(cert.get(), EVP_sha256(), md, &n)) return "no certificate";
  // Returns the raw digest bytes, not hex. FLD_CERT_SHA256 is compared byte for byte against this.
  return std::string(reinterpret_cast<char*>(md), n);
}

// The private authority and nginx's listeners, shared by the cases: 0
// serves good.test and, by SNI, other.test; 1 an expired old.test; 2 and 3
// good.test with TLS 1.2 only and 1.3 only.
class TlsWorld {
 public:
  // Members are initialised in declaration order: pki, then the three key pairs, then nginx. That
  // order lets leaf() use the authority and gives nginx finished certificates. The -1 leaf is the
  // one the test expects to have expired about a day ago. Listener indices here are the NginxCase
  // listener values: 0 to 3.
  TlsWorld()
      : good(pki.leaf("good.test")),
        other(pki.leaf("other.test")),
        expired(pki.leaf("old.test", -1)),
        nginx({TlsListener{{{"good.test", good}, {"other.test", other}}},
               TlsListener{{{"old.test", expired}}}, TlsListener{{{"good.test", good}}, "TLSv1.2"},
               TlsListener{{{"good.test", good}}, "TLSv1.3"}}) {}
  TestPki pki;
  KeyPair good, other, expired;
  TlsNginx nginx;
};

// A plain global set by the environment below. Every test here dereferences it, so it must only be
// used after the environment's SetUp.
TlsWorld* world = nullptr;

class TlsEnvironment : public ::testing::Environment {
 public:
  // Runs once before all tests and is freed after them. The certificates and the nginx listeners
  // are made once per run, not once per case.
  void SetUp() override { world = new TlsWorld; }
  void TearDown() override {
    delete world;
    world = nullptr;
  }
};
// Registered during static initialisation so gtest picks it up before RUN_ALL_TESTS. gtest owns
// the environment. The pointer is kept only so the call runs.
const auto* const kEnvironment = ::testing::AddGlobalTestEnvironment(new TlsEnvironment);

struct NginxCase {
  const char* name;
  // Index into the nginx listeners, as laid out in TlsWorld.
  size_t listener;
  Tls tls;
  std::string outcome;  // as describeReply gives it
  std::string version;  // FLD_TLS_VERSION; empty: any
  std::string leaf;     // which certificate came: good, other, expired
  // Step 1's request and the pattern its answer must match. LargeSend replaces both.
  std::string send = kGet;
  std::string expect = "^sonde ";
};

// A request far larger than one TLS record, whose encrypted records fill
// the socket: written in pieces as the peer reads.
const std::string kLargePost =
    "POST /upload HTTP/1.0\r\nContent-Length: 900000\r\n\r\n" + std::string(900000, 'x');

// Found by argument-dependent lookup. It makes gtest print just the case name instead of the
// struct's bytes, which for LargeSend would include the 900000-byte body.
void PrintTo(const NginxCase& c, std::ostream* os) {
  *os << c.name;
}

class TlsAgainstNginx : public ::testing::TestWithParam<NginxCase> {};

TEST_P(TlsAgainstNginx, VerifiesAndReportsTheCertificate) {
  const NginxCase& c = GetParam();
  // nginx may have failed to start. Its log is printed so that shows up clearly rather than as a
  // connect failure.
  ASSERT_TRUE(world->nginx.ready()) << world->nginx.log();
  ServiceHarness h;
  // The 5000 ms limit leaves room for LargeSend, whose body is written in pieces as nginx reads.
  h.send(tlsProbe(world->nginx.address(), world->nginx.port(c.listener),
                  {.send1 = c.send, .expect1 = c.expect, .timeoutMs = 5000}, c.tls,
                  world->pki.caPem()));
  ASSERT_TRUE(h.waitReplies(1));
  const mbus::message& r = h.replies()[0];
  const std::string outcome = describeReply(r, CMD_TCP_PROBE);
  // An outcome ending in '*' is matched by what comes before it.
  if (c.outcome.back() == '*')
    EXPECT_EQ(outcome.substr(0, c.outcome.size() - 1), c.outcome.substr(0, c.outcome.size() - 1));
  else
    EXPECT_EQ(outcome, c.outcome) << world->nginx.log();
  // The day count depends on which second the check lands in, so it is checked apart from the '*'
  // match. For example, a leaf made 10 s ago shows 29 days.
  if (const std::string days = "failed: certificate expires in "; outcome.starts_with(days)) {
    const std::string d = outcome.substr(days.size());
    EXPECT_TRUE(d == "29 days" || d == "30 days") << d;
  }
  // Every case here reaches the TCP connection, so FLD_CONNECTED is true even when the handshake
  // fails.
  EXPECT_TRUE(r.get<bool_id>(FLD_CONNECTED));
  // A handshake's failure is at step 0, before the steps.
  if (c.outcome != "ok") {
    // The default 99 makes a missing FLD_STEP fail, rather than pass as 0.
    EXPECT_EQ(r.get<u32_id>(FLD_STEP, 99), 0u);
  }

  // Success or failure, the certificate that came is reported.
  const KeyPair& leaf = c.leaf == "good"    ? world->good
                        : c.leaf == "other" ? world->other
                                            : world->expired;
  // Subject and SAN both carry this name, as the leaf was made for it.
  const std::string name = c.leaf == "good"    ? "good.test"
                           : c.leaf == "other" ? "other.test"
                                               : "old.test";
  EXPECT_EQ(r.get<string_id>(FLD_CERT_SUBJECT), "CN=" + name);
  // The issuer must be the test authority, for the expired leaf as well.
  EXPECT_EQ(r.get<string_id>(FLD_CERT_ISSUER), "CN=sonde test CA,O=sonde");
  EXPECT_EQ(r.get<string_id>(FLD_CERT_SAN), name);
  // Proves the certificate reported is the one nginx actually served for this name. For example,
  // SniPicksTheOther must report other.test's digest.
  EXPECT_EQ(r.get<string_id>(FLD_CERT_SHA256), fingerprintOf(leaf.cert));
  const int64_t now = std::time(nullptr);
  // Read as u32 seconds since the epoch.
  const int64_t notAfter = r.get<u32_id>(FLD_CERT_NOT_AFTER);
  // The authority's 30 days end later than the leaves' or at the same time.
  const int64_t days = c.leaf == "expired" ? -1 : 30;
  // Worked example: at now = 1000000 with a good leaf, notAfter must fall within 600 s of 1000000
  // + 30 × 86400 = 3592000. For the expired leaf the target is 1000000 − 86400 = 913600.
  EXPECT_NEAR(static_cast<double>(notAfter), static_cast<double>(now + days * 86400), 600.0);
  // An empty version accepts any version, but the field must still be present (checked next).
  if (!c.version.empty()) {
    EXPECT_EQ(r.get<string_id>(FLD_TLS_VERSION), c.version);
  }
  EXPECT_TRUE(r.has(FLD_TLS_VERSION));
  EXPECT_FALSE(r.get<string_id>(FLD_TLS_CIPHER).empty());
  // Only the plain GET checks for a 200. LargeSend's POST expects a 502 status line instead.
  if (c.outcome == "ok" && c.send == kGet) {
    EXPECT_EQ(r.get<string_id>(FLD_RECEIVED).substr(0, 15), "HTTP/1.1 200 OK");
  }
}

// The name generator turns each case's name into its test name, so names must stay unique and use
// only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Certificates, TlsAgainstNginx,
    ::testing::Values(
        NginxCase{"Verified", 0, {.serverName = "good.test"}, "ok", "TLSv1.3", "good"},
        NginxCase{"SniPicksTheOther", 0, {.serverName = "other.test"}, "ok", "", "other"},
        NginxCase{"NoNameNoCheck", 0, {}, "ok", "", "good"},
        NginxCase{"UntrustedAuthority",
                  0,
                  {.serverName = "good.test", .trustCa = false},
                  "failed: tls: certificate verify failed: unable to get local issuer certificate",
                  "",
                  "good"},
        NginxCase{"InsecureTakesIt",
                  0,
                  {.serverName = "good.test", .trustCa = false, .insecure = true},
                  "ok",
                  "",
                  "good"},
        NginxCase{"Expired",
                  1,
                  {.serverName = "old.test"},
                  "failed: tls: certificate verify failed: certificate has expired",
                  "",
                  "expired"},
        NginxCase{"ExpiredButInsecure",
                  1,
                  {.serverName = "old.test", .insecure = true},
                  "ok",
                  "",
                  "expired"},
        NginxCase{"WrongName",
                  0,
                  {.serverName = "wrong.test"},
                  "failed: tls: certificate verify failed: hostname mismatch",
                  "",
                  "good"},
        NginxCase{"TooFewDaysLeft",
                  0,
                  {.serverName = "good.test", .minCertDays = 31},
                  // 30 days less the seconds since the leaf was made: 29, or
                  // 30 within its first second.
                  "failed: certificate expires in *",
                  "",
                  "good"},
        NginxCase{
            "EnoughDaysLeft", 0, {.serverName = "good.test", .minCertDays = 29}, "ok", "", "good"},
        NginxCase{"Tls12Only", 2, {.serverName = "good.test"}, "ok", "TLSv1.2", "good"},
        NginxCase{"LargeSend",
                  0,
                  {.serverName = "good.test"},
                  "ok",
                  "",
                  "good",
                  kLargePost,
                  "^HTTP/1.1 502 "},
        NginxCase{"Tls13Only", 3, {.serverName = "good.test"}, "ok", "TLSv1.3", "good"}),
    [](const auto& info) { return std::string(info.param.name); });

// Copies bytes both ways between the probe's connection and nginx until
// either side ends (bounded in time); the peer's bytes towards the probe go
// one at a time when trickle is set.
void relay(PeerConnection& c, uint16_t port, bool trickle = false) {
  // A fresh connection to nginx per relay. If it cannot connect, the relay returns at once, and
  // the probe then sees only the plain exchange end.
  const int up = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = world->nginx.address();
  sa.sin_port = htons(port);
  if (::connect(up, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    ::close(up);
    return;
  }
  // Without TCP_NODELAY, the one-byte writes of trickle mode could be coalesced into larger
  // segments.
  int one = 1;
  ::setsockopt(c.fd(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  // The 5 s bound stops a stalled pair from holding the server's session forever.
  const auto end = std::chrono::steady_clock::now() + 5s;
  char buf[16384];
  while (std::chrono::steady_clock::now() < end) {
    // The 50 ms poll timeout lets the deadline be checked even when neither side sends.
    pollfd p[2] = {{c.fd(), POLLIN, 0}, {up, POLLIN, 0}};
    if (::poll(p, 2, 50) < 0) break;
    if (p[0].revents) {
      // Any revents, hangup and error included, leads to a recv. A result of 0 or less ends the
      // relay.
      const ssize_t n = ::recv(c.fd(), buf, sizeof buf, 0);
      // MSG_NOSIGNAL turns a write to a closed socket into an error instead of a SIGPIPE that
      // would kill the test process. A short send also ends the relay.
      if (n <= 0 || ::send(up, buf, static_cast<size_t>(n), MSG_NOSIGNAL) != n) break;
    }
    if (p[1].revents) {
      // Trickle reads one byte at a time with a 2 ms sleep after each. Just 500 bytes then take a
      // full second, which is HandshakeTrickled's whole probe limit, so it ends in a timeout.
      const ssize_t n = ::recv(up, buf, trickle ? 1 : sizeof buf, 0);
      if (n <= 0 || ::send(c.fd(), buf, static_cast<size_t>(n), MSG_NOSIGNAL) != n) break;
      if (trickle) std::this_thread::sleep_for(2ms);
    }
  }
  ::close(up);
}

struct StartTlsCase {
  const char* name;
  // FLD_STARTTLS: the handshake starts once this step's expect has matched.
  uint32_t after;
  ProbeScript script;
  bool tlsFollows;      // the peer lets TLS follow its answer; else it answers in the clear
  std::string outcome;  // as describeReply gives it
  // Only checked when the outcome is not "ok".
  uint32_t step;        // FLD_STEP of a failure
};

void PrintTo(const StartTlsCase& c, std::ostream* os) {
  *os << c.name;
}

class StartTls : public ::testing::TestWithParam<StartTlsCase> {};

// A plain greeting, STARTTLS, then the same nginx as above behind it.
TEST_P(StartTls, RunsTheHandshakeAfterItsStep) {
  const StartTlsCase& c = GetParam();
  ASSERT_TRUE(world->nginx.ready()) << world->nginx.log();
  // A fake peer that speaks a plain greeting-and-STARTTLS exchange. After agreeing, it either
  // hands the connection to nginx or keeps talking in the clear.
  FakeTcpServer server([&c](PeerConnection& p) {
    p.send("220 ready\r\n");
    // If STARTTLS never arrives, the session simply ends.
    if (!p.readUntil("STARTTLS\r\n")) return;
    p.send("220 go ahead\r\n");
    // Listener 0 serves good.test, which the subject check below relies on.
    if (c.tlsFollows)
      relay(p, world->nginx.port(0));
    else
      p.send("this is not TLS at all\r\n");
    p.drain(2000);
  });
  ServiceHarness h;
  // implicit must be false, because FLD_TLS and FLD_STARTTLS exclude each other.
  h.send(tlsProbe(server.address(), server.port(), c.script,
                  {.implicit = false, .starttls = c.after, .serverName = "good.test"},
                  world->pki.caPem()));
  ASSERT_TRUE(h.waitReplies(1));
  const mbus::message& r = h.replies()[0];
  EXPECT_EQ(describeReply(r, CMD_TCP_PROBE), c.outcome);
  // PeerStaysInTheClear fails at step 2, the step the handshake follows, not at 0 as with implicit
  // TLS.
  if (c.outcome != "ok") {
    EXPECT_EQ(r.get<u32_id>(FLD_STEP, 99), c.step);
  }
  // Everything after STARTTLS went encrypted: the peer saw no request in the clear.
  EXPECT_EQ(server.received().find("GET /"), std::string::npos);
  if (c.tlsFollows) {
    EXPECT_EQ(r.get<string_id>(FLD_CERT_SUBJECT), "CN=good.test");
  }
}

// In the first case, step 1 only expects the greeting, step 2 sends STARTTLS, and step 3 runs over
// TLS. The second case moves STARTTLS to step 1.
INSTANTIATE_TEST_SUITE_P(
    Steps, StartTls,
    ::testing::Values(StartTlsCase{"AfterStep2ThenStep3OverTls",
                                   2,
                                   {.expect1 = "^220 ",
                                    .send2 = "STARTTLS\r\n",
                                    .expect2 = "^220 go",
                                    .send3 = kGet,
                                    .expect3 = "^sonde good"},
                                   true,
                                   "ok",
                                   0},
                      StartTlsCase{"AfterStep1ThenStep2OverTls",
                                   1,
                                   {.send1 = "STARTTLS\r\n",
                                    .expect1 = "^220 go",
                                    .send2 = kGet,
                                    .expect2 = "^sonde good"},
                                   true,
                                   "ok",
                                   0},
                      // Nothing after the handshake: the probe ends once it is done.
                      StartTlsCase{
                          "HandshakeIsTheLastThing",
                          2,
                          {.expect1 = "^220 ", .send2 = "STARTTLS\r\n", .expect2 = "^220 go"},
                          true,
                          "ok",
                          0},
                      StartTlsCase{"PeerStaysInTheClear",
                                   2,
                                   {.expect1 = "^220 ",
                                    .send2 = "STARTTLS\r\n",
                                    .expect2 = "^220 go",
                                    .send3 = kGet,
                                    .expect3 = "sonde"},
                                   false,
                                   "failed: tls: wrong version number",
                                   2}),
    [](const auto& info) { return std::string(info.param.name); });

// Peers that are no TLS servers at all: each ends in one failure or
// timeout reply, within the probe's time.
struct HostileCase {
  const char* name;
  // What the fake server does with the probe's connection.
  FakeTcpServer::Session session;
  std::string outcome;  // "failed: tls: ..." is matched by its start
};

void PrintTo(const HostileCase& c, std::ostream* os) {
  *os << c.name;
}

class HostileTlsPeer : public ::testing::TestWithParam<HostileCase> {};

TEST_P(HostileTlsPeer, EndsInOneReplyInTime) {
  const HostileCase& c = GetParam();
  ASSERT_TRUE(world->nginx.ready()) << world->nginx.log();
  FakeTcpServer server(c.session);
  ServiceHarness h;
  const auto start = std::chrono::steady_clock::now();
  // The probe's limit is 1000 ms, while the reply wait allows 5 s. That way the timing check
  // below, not the wait, decides whether the probe was slow.
  h.send(tlsProbe(server.address(), server.port(),
                  {.send1 = kGet, .expect1 = "x", .timeoutMs = 1000}, {.serverName = "good.test"},
                  world->pki.caPem()));
  ASSERT_TRUE(h.waitReplies(1, 5s));
  const auto took = std::chrono::steady_clock::now() - start;
  const mbus::message& r = h.replies()[0];
  const std::string outcome = describeReply(r, CMD_TCP_PROBE);
  EXPECT_EQ(outcome.substr(0, c.outcome.size()), c.outcome) << outcome;
  EXPECT_TRUE(r.get<bool_id>(FLD_CONNECTED));
  // Even the timeout cases report step 0, as no step starts before the handshake.
  EXPECT_EQ(r.get<u32_id>(FLD_STEP, 99), 0u);
  // The 1000 ms limit plus 500 ms slack. A megabyte flood or a record that never completes must
  // not stretch the probe past its limit.
  EXPECT_LT(took, 1500ms);
  // No byte of the request went out in the clear.
  EXPECT_EQ(server.received().find("GET"), std::string::npos);
  // Keeps the loop running for 50 ms so that a second, late reply would be caught.
  h.runFor(50ms);
  EXPECT_EQ(h.replies().size(), 1u);
}

INSTANTIATE_TEST_SUITE_P(
    Peers, HostileTlsPeer,
    ::testing::Values(
        HostileCase{"JunkInsteadOfServerHello",
                    [](PeerConnection& p) {
                      // Waits for the start of the probe's first bytes, so the junk answers them
                      // rather than arriving before anything was sent.
                      p.readUntil("\x16\x03");
                      p.send(std::string(1 << 20, 'A'));
                    },
                    "failed: tls: "},
        // A record header that promises a long record, then nothing.
        HostileCase{"HugeRecordAnnounced",
                    [](PeerConnection& p) {
                      p.readUntil("\x16\x03");
                      // The five-byte header is followed by a megabyte of zero bytes.
                      p.send(std::string("\x16\x03\x03\xff\xff", 5) + std::string(1 << 20, '\0'));
                    },
                    "failed: tls: "},
        HostileCase{"SilenceAfterAccept", [](PeerConnection& p) { p.drain(3000); }, "timeout"},
        HostileCase{"ResetMidHandshake",
                    [](PeerConnection& p) {
                      p.readUntil("\x16\x03");
                      // Ends the connection abruptly while the probe waits for the server's
                      // answer. The expected text names the reset.
                      p.reset();
                    },
                    "failed: tls: recv: Connection reset by peer"},
        HostileCase{"HandshakeTrickled",
                    [](PeerConnection& p) { relay(p, world->nginx.port(0), true); }, "timeout"}),
    [](const auto& info) { return std::string(info.param.name); });

// TLS settings a request may not carry: refused as a bad message, with the
// rule's text, before anything is sent.
struct BadRequestCase {
  const char* name;
  uint32_t cmd;
  // Adds the offending fields to an otherwise valid probe command.
  std::function<void(mbus::message&)> set;
  std::string text;
};

void PrintTo(const BadRequestCase& c, std::ostream* os) {
  *os << c.name;
}

class TlsBadRequest : public ::testing::TestWithParam<BadRequestCase> {};

TEST_P(TlsBadRequest, IsRefusedWithItsRule) {
  const BadRequestCase& c = GetParam();
  // A closed port, so a request that slipped past the checks would end in a connect failure rather
  // than the expected bad-message reply.
  testing_support::ClosedPort closed;
  ServiceHarness h;
  // The script has no expect2. StartTlsAfterAStepWithoutExpect relies on that, and the other cases
  // ignore it.
  mbus::message m = probeCommand(c.cmd, closed.address, closed.port,
                                 {.send1 = "x", .expect1 = "y", .send2 = "STARTTLS"});
  c.set(m);
  h.send(m);
  ASSERT_TRUE(h.waitReplies(1));
  const mbus::message& r = h.replies()[0];
  // The refusal comes as an error reply with ERR_BAD_MESSAGE, not as a probe result.
  EXPECT_EQ(r.get<u32_id>(mbus::FLD_ERR_CODE), mbus::ERR_BAD_MESSAGE);
  EXPECT_EQ(r.get<string_id>(mbus::FLD_ERR_TEXT), "bad message: " + c.text);
}

// Framed like a PEM certificate, so it passes the "holds no PEM certificate" check. It then fails
// when parsed, giving the "does not parse" text.
const std::string kBrokenPem = "-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n";

// Each expected text names the fields with their numbers, as the service prints them. "certificate
// 1" counts the certificates in FLD_CA_PEM from one.
INSTANTIATE_TEST_SUITE_P(
    Rules, TlsBadRequest,
    ::testing::Values(
        BadRequestCase{"StartTlsOutOfRange", CMD_TCP_PROBE,
                       [](mbus::message& m) { m.insert<u32_id>(FLD_STARTTLS, 3); },
                       "FLD_STARTTLS (25) must be 1 or 2"},
        BadRequestCase{"StartTlsZero", CMD_TCP_PROBE,
                       [](mbus::message& m) { m.insert<u32_id>(FLD_STARTTLS, 0); },
                       "FLD_STARTTLS (25) must be 1 or 2"},
        BadRequestCase{"StartTlsAfterAStepWithoutExpect", CMD_TCP_PROBE,
                       [](mbus::message& m) { m.insert<u32_id>(FLD_STARTTLS, 2); },
                       "FLD_STARTTLS (25) 2 needs FLD_EXPECT2 (10): the handshake follows it"},
        BadRequestCase{"BothWays", CMD_TCP_PROBE,
                       [](mbus::message& m) {
                         m.insert<bool_id>(FLD_TLS, true);
                         m.insert<u32_id>(FLD_STARTTLS, 1);
                       },
                       "FLD_STARTTLS (25) and FLD_TLS (24) exclude each other"},
        BadRequestCase{"TlsOnUdp", CMD_UDP_PROBE,
                       [](mbus::message& m) { m.insert<bool_id>(FLD_TLS, true); },
                       "FLD_TLS (24) is for tcp only"},
        BadRequestCase{"SettingWithoutTls", CMD_TCP_PROBE,
                       [](mbus::message& m) { m.insert<string_id>(FLD_SERVER_NAME, "a.test"); },
                       "FLD_SERVER_NAME (26) needs FLD_TLS (24) or FLD_STARTTLS (25)"},
        BadRequestCase{"NameWithASpace", CMD_TCP_PROBE,
                       [](mbus::message& m) {
                         m.insert<bool_id>(FLD_TLS, true);
                         m.insert<string_id>(FLD_SERVER_NAME, "a test");
                       },
                       "FLD_SERVER_NAME (26) is not a host name (at most 253 bytes, no spaces or "
                       "control bytes)"},
        BadRequestCase{"CaTooLong", CMD_TCP_PROBE,
                       [](mbus::message& m) {
                         m.insert<bool_id>(FLD_TLS, true);
                         // One byte over the 64 × 1024 = 65536-byte limit named in the expected
                         // text.
                         m.insert<string_id>(FLD_CA_PEM, std::string(64 * 1024 + 1, 'x'));
                       },
                       "FLD_CA_PEM (28) is longer than 65536 bytes"},
        BadRequestCase{"CaNotPem", CMD_TCP_PROBE,
                       [](mbus::message& m) {
                         m.insert<bool_id>(FLD_TLS, true);
                         m.insert<string_id>(FLD_CA_PEM, "hello");
                       },
                       "FLD_CA_PEM (28) holds no PEM certificate"},
        BadRequestCase{"CaBroken", CMD_TCP_PROBE,
                       [](mbus::message& m) {
                         m.insert<bool_id>(FLD_TLS, true);
                         m.insert<string_id>(FLD_CA_PEM, kBrokenPem);
                       },
                       "FLD_CA_PEM (28) certificate 1 does not parse: wrong tag"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
