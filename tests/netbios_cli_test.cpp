// `sonde netbios` and `sonde send` end to end: the client runs the service
// in-process and talks to a fake NetBIOS responder served by this test's loop.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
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
    std::atomic<bool> done{false};
    RunResult result;
    std::thread child([&] {
      result = testkit::run(args, {}, 30s);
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
};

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

}  // namespace
