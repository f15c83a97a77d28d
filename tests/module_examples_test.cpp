// The example module file shipped in packaging/ works: every module in it
// passes against a real peer of its kind (redis-server, exim4, nginx, sshd,
// a UDP echo, a NetBIOS responder), probed through /probe of an HTTP server
// on this test's loop, and its debug log shows what the probe did.
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <functional>
#include <future>
#include <map>
#include <memory>
#include <string>

#include "exporter/http_modules.hpp"
#include "exporter/http_server.hpp"
#include "service/probe_looper.hpp"
#include "support/fake_netbios_responder.hpp"
#include "support/fake_udp_server.hpp"
#include "support/harness.hpp"
#include "support/http_client.hpp"
#include "support/ip_addr.hpp"
#include "support/loopback.hpp"
#include "support/real_servers.hpp"
#include "support/redis_server.hpp"

using namespace std::chrono_literals;
using testing_support::HttpAnswer;
using testing_support::RealServer;

namespace {

constexpr const char* kExamples = SONDE_SOURCE_DIR "/packaging/modules.yml";

// A peer a module is probed against, started for the one probe.
struct Peer {
  std::shared_ptr<void> keep;  // the running server
  std::string target;
  std::string log;  // what the server said about itself, shown on failure
};

template <typename Server>
Peer realServer(std::shared_ptr<Server> s) {
  if (!s->ready()) ADD_FAILURE() << "server did not start: " << s->log();
  return {s, s->target(), ""};
}

// The peer for each module of the file, by module name, served (where the
// test serves it) by loop. A module added to the file without a peer here
// fails the test.
const std::map<std::string, std::function<Peer(mbus::ThinRunner& loop)>> kPeers = {
    {"redis_ping",
     [](mbus::ThinRunner&) {
       return realServer(std::make_shared<testing_support::RedisServer>());
     }},
    {"tcp_connect",
     [](mbus::ThinRunner&) {
       return realServer(std::make_shared<testing_support::RedisServer>());
     }},
    {"ssh_banner",
     [](mbus::ThinRunner&) {
       return realServer(std::make_shared<RealServer>(RealServer::Kind::Ssh));
     }},
    {"smtp_ehlo",
     [](mbus::ThinRunner&) {
       return realServer(std::make_shared<RealServer>(RealServer::Kind::Smtp));
     }},
    {"http_get",
     [](mbus::ThinRunner&) {
       return realServer(std::make_shared<RealServer>(RealServer::Kind::Http));
     }},
    {"udp_echo",
     [](mbus::ThinRunner&) {
       auto echo = std::make_shared<testing_support::FakeUdpServer>(
           [](const std::string& d) { return std::vector<std::string>{d}; });
       return Peer{echo,
                   support::IPAddr{echo->address()}.str() + ":" + std::to_string(echo->port()), ""};
     }},
    {"netbios",
     [](mbus::ThinRunner& loop) {
       auto responder = std::make_shared<testing_support::FakeNetbiosResponder>(
           loop, testing_support::uniqueLoopback());
       return Peer{responder, support::IPAddr{responder->address()}.str(), ""};
     }},
};

class ModuleExamples : public ::testing::Test {
 protected:
  void SetUp() override {
    prepareService(looper);
    looper.serveInProcess();
    exporter::HttpOptions options;
    options.address.sin_family = AF_INET;
    options.address.sin_addr.s_addr = address;
    options.modulesPath = kExamples;
    std::string error;
    server = exporter::HttpServer::start(looper, options, error);
    ASSERT_TRUE(server) << error;
  }

  HttpAnswer get(const std::string& path) {
    auto f = std::async(std::launch::async,
                        [&] { return testing_support::httpGet(address, server->port(), path); });
    testing_support::runUntil(
        looper, [&] { return f.wait_for(0s) == std::future_status::ready; }, 30s);
    return f.get();
  }

  ProbeLooper looper;
  uint32_t address = testing_support::uniqueLoopback();
  std::unique_ptr<exporter::HttpServer> server;
};

TEST_F(ModuleExamples, EveryModulePassesAgainstARealPeer) {
  exporter::ModuleSet modules;
  std::string error;
  ASSERT_TRUE(exporter::loadModules(kExamples, modules, error)) << error;
  for (const auto& [name, module] : modules) {
    SCOPED_TRACE(name);
    const auto peer = kPeers.find(name);
    ASSERT_NE(peer, kPeers.end()) << "no peer to probe module " << name << " against";
    const Peer p = peer->second(looper);
    const HttpAnswer log = get("/probe?module=" + name + "&target=" + p.target + "&debug=true");
    EXPECT_EQ(log.status, 200);
    EXPECT_NE(log.body.find("\nresult: ok after "), std::string::npos) << log.body;
    EXPECT_NE(log.body.find("\nprobe_success 1\n"), std::string::npos) << log.body;
  }
}

// The mail server speaks first: the log shows its greeting passing step 1
// before anything was sent, then EHLO and QUIT, each sent once.
TEST_F(ModuleExamples, SmtpLogShowsTheExchangeAsItHappened) {
  RealServer smtp(RealServer::Kind::Smtp);
  ASSERT_TRUE(smtp.ready()) << smtp.log();
  const std::string log =
      get("/probe?module=smtp_ehlo&target=" + smtp.target() + "&debug=true").body;
  const std::vector<std::string> inOrder = {
      " ms connected\n",
      " ms step 1: received ",
      " ms step 1: passed\n",
      " ms step 2: sent 20 bytes \"EHLO sonde.invalid\\r\\n\"\n",
      " ms step 2: received ",
      " ms step 2: passed\n",
      " ms step 3: sent 6 bytes \"QUIT\\r\\n\"\n",
      " ms step 3: received ",
      " ms step 3: passed\n",
      "result: ok after ",
  };
  size_t at = 0;
  for (const std::string& line : inOrder) {
    const size_t found = log.find(line, at);
    ASSERT_NE(found, std::string::npos) << "missing, in order: " << line << "\n" << log;
    at = found + line.size();
  }
  EXPECT_EQ(log.find("step 1: sent"), std::string::npos) << log;
}

}  // namespace
