#pragma once
// What every test of the HTTP endpoint starts with: the service in this
// process with an HTTP server on a loopback address of its own, a blocking
// client on a thread while the loop runs; or a real sonded serving HTTP.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <string>

#include "exporter/http_server.hpp"
#include "service/probe_looper.hpp"
#include "support/harness.hpp"
#include "support/http_client.hpp"
#include "support/loopback.hpp"
#include "testkit/process.hpp"
#include "testkit/temp_dir.hpp"

namespace testing_support {

class InProcessHttp : public ::testing::Test {
 protected:
  explicit InProcessHttp(const char* dirName) : dir(dirName) {}
  void SetUp() override {
    prepareService(looper);
    looper.serveInProcess();
  }

  // (Re)starts the server on address with options, whose address it sets.
  void startServer(exporter::HttpOptions options) {
    server.reset();
    options.address.sin_family = AF_INET;
    options.address.sin_addr.s_addr = address;
    std::string error;
    server = exporter::HttpServer::start(looper, options, error);
    ASSERT_TRUE(server) << error;
    port = server->port();
  }

  // Runs the loop while fn runs on a thread of its own.
  template <typename Fn>
  auto onThread(Fn fn, std::chrono::seconds limit = std::chrono::seconds(30)) {
    auto f = std::async(std::launch::async, fn);
    runUntil(
        looper, [&] { return f.wait_for(std::chrono::seconds(0)) == std::future_status::ready; },
        limit);
    return f.get();
  }

  // One /probe of a table of targets by address family: its status, success
  // and family metrics, and the line its debug log must hold.
  struct FamilyCase {
    const char* module;
    std::string target;
    const char* success;
    const char* protocol;
    std::string logLine;
  };
  // lookedUp: the target is a name, so its lookup took some time; else an
  // address, which costs none.
  void expectFamilyCase(const FamilyCase& c, bool lookedUp);

  ProbeLooper looper;
  testkit::TempDir dir;
  uint32_t address = uniqueLoopback();
  uint16_t port = 0;
  std::unique_ptr<exporter::HttpServer> server;
};

// A real sonded on the unix bus dir/s.sock with HTTP on address (its port
// chosen by the kernel) and the module file dir/modules.yml, once it serves
// both; port 0 if it did not come up (output() says why).
struct SondedWithHttp {
  testkit::Process process;
  uint16_t port = 0;
};
SondedWithHttp startSondedWithHttp(const testkit::TempDir& dir, uint32_t address,
                                   const testkit::Env& more = {});

}  // namespace testing_support
