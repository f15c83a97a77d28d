// `sonde netbios` and `sonde send` end to end: the client runs the service
// in-process and talks to a fake NetBIOS responder served by this test's loop.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "mbus/thin_runner.hpp"
#include "support/fake_netbios_responder.hpp"
#include "support/harness.hpp"
#include "support/ip_addr.hpp"
#include "support/loopback.hpp"
#include "support/process.hpp"

using testing_support::FakeNetbiosResponder;
using testkit::RunResult;
using namespace std::chrono_literals;

namespace {

class NetbiosCli : public ::testing::Test {
 protected:
  // Runs sonde with args while this thread keeps serving the responder.
  RunResult sonde(std::vector<std::string> args) {
    args.insert(args.begin(), testing_support::program("sonde"));
    return serving([&] { return testkit::run(args, {}, 30s); });
  }

  // Runs body on a thread of its own while this thread serves the responder.
  RunResult serving(const std::function<RunResult()>& body) {
    std::atomic<bool> done{false};
    RunResult result;
    std::thread child([&] {
      result = body();
      done = true;
    });
    testing_support::runUntil(
        loop, [&] { return done.load(); }, 40s);
    child.join();
    return result;
  }

  mbus::ThinRunner loop;
  FakeNetbiosResponder peer{testing_support::uniqueLoopback()};
  std::string address = support::IPAddr{peer.address()}.str();
  // The next address, where nothing answers.
  std::string silent = support::IPAddr::fromHost(support::IPAddr{peer.address()}.host() + 1).str();
  // The answering host and the silent one, as one range.
  std::string pair = address + "-" + silent.substr(silent.rfind('.') + 1);
};

size_t lineCount(const std::string& s) {
  return std::count(s.begin(), s.end(), '\n');
}

TEST_F(NetbiosCli, LookupPrintsNameAndGroup) {
  const RunResult r = sonde({"--no-progress", "netbios", address});
  EXPECT_EQ(r.exitStatus, 0) << r.err;
  EXPECT_EQ(r.out.rfind(address, 0), 0u) << r.out;
  EXPECT_NE(r.out.find("WORKSTATION1"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("WORKGROUP"), std::string::npos) << r.out;
  EXPECT_EQ(peer.received.size(), 1u);
}

TEST_F(NetbiosCli, JsonLineCarriesTheNames) {
  const RunResult r = sonde({"--json", "--no-progress", "netbios", address});
  EXPECT_EQ(r.exitStatus, 0) << r.err;
  EXPECT_NE(r.out.find("\"status\":\"ok\""), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("\"name\":\"WORKSTATION1\""), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("\"group\":\"WORKGROUP\""), std::string::npos) << r.out;
}

// A range with one answering host and one silent neighbour.
TEST_F(NetbiosCli, RangeReportsEachHost) {
  const support::IPAddr neighbour =
      support::IPAddr::fromHost(support::IPAddr{peer.address()}.host() + 1);
  const std::string last = neighbour.str().substr(neighbour.str().rfind('.') + 1);
  const RunResult r =
      sonde({"--json", "--no-progress", "--timeout", "300", "netbios", address + "-" + last});
  EXPECT_EQ(r.exitStatus, 1) << r.err;
  EXPECT_NE(r.out.find("\"target\":\"" + address + "\""), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("\"status\":\"ok\""), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("\"target\":\"" + neighbour.str() + "\""), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("\"status\":\"timeout\""), std::string::npos) << r.out;
}

TEST_F(NetbiosCli, SendDeliversTheExactPayload) {
  const RunResult r =
      sonde({"--no-progress", "send", address + ":137", "--payload", "a\\0b\\xff\\x00"});
  EXPECT_EQ(r.exitStatus, 0) << r.err;
  // The datagram may still wait in the peer's socket when the client exits.
  testing_support::runUntil(
      loop, [&] { return !peer.received.empty(); }, 5s);
  ASSERT_EQ(peer.received.size(), 1u);
  EXPECT_EQ(peer.received[0], std::string("a\0b\xff\0", 5));
  EXPECT_EQ(peer.answersSent, 0u);  // not a query, so nothing comes back
}

// With several targets the human form lists the replies that succeeded,
// then the summary; -a lists every reply, -q drops the summary, JSON has
// every reply.
TEST_F(NetbiosCli, SweepOutputForms) {
  struct Case {
    std::vector<std::string> options;
    size_t lines;
    bool summary;
  } cases[] = {
      {{}, 1, true},      {{"-a"}, 2, true}, {{"--all", "-q"}, 2, false},
      {{"-q"}, 1, false}, {{"-j"}, 2, true},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args = {"netbios", pair, "-t", "300ms"};
    args.insert(args.end(), c.options.begin(), c.options.end());
    const RunResult r = sonde(args);
    const std::string shown = c.options.empty() ? "(none)" : c.options[0];
    EXPECT_EQ(r.exitStatus, 1) << shown << r.err;
    EXPECT_EQ(lineCount(r.out), c.lines) << shown << ": " << r.out;
    EXPECT_NE(r.out.find(address), std::string::npos) << shown << ": " << r.out;
    if (c.lines == 1) {
      EXPECT_EQ(r.out.find(silent), std::string::npos) << shown << ": " << r.out;
    }
    EXPECT_EQ(r.err.find("2 targets: 1 answered, 1 timed out") != std::string::npos, c.summary)
        << shown << ": " << r.err;
  }
}

// A host that never answers is given up after 1 s, as nbtscan does.
TEST_F(NetbiosCli, DefaultTimeoutIsOneSecond) {
  const auto start = std::chrono::steady_clock::now();
  const RunResult r = sonde({"netbios", silent});
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(r.exitStatus, 1) << r.err;
  EXPECT_NE(r.out.find("timeout"), std::string::npos) << r.out;
  EXPECT_GE(took, 900ms);
  EXPECT_LT(took, 3s);
}

// `| head -1` through a real pipe: the sweep ends as soon as the reader is
// gone, without a word, though lookups of 20 s are still in flight.
TEST_F(NetbiosCli, ClosedOutputEndsTheSweepAtOnce) {
  const std::string command = testing_support::program("sonde") + " -a -t 20s netbios " + address +
                              " " + silent + " | head -1; echo \"status ${PIPESTATUS[0]}\" >&2";
  const auto start = std::chrono::steady_clock::now();
  const RunResult r = serving([&] { return testkit::run({"bash", "-c", command}, {}, 30s); });
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(r.exitStatus, 0);
  EXPECT_EQ(lineCount(r.out), 1u) << r.out;
  EXPECT_EQ(r.out.rfind(address, 0), 0u) << r.out;
  EXPECT_EQ(r.err, "status 141\n");
  EXPECT_LT(took, 5s);
}

}  // namespace
