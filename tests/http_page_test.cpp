// sonded's / page in a real headless browser (Debian's chromium): the page
// loads and shows a probe that just ran, with its log.
#include <gtest/gtest.h>

#include <fstream>

#include "support/http_client.hpp"
#include "support/ip_addr.hpp"
#include "support/loopback.hpp"
#include "testkit/process.hpp"
#include "testkit/temp_dir.hpp"

using namespace std::chrono_literals;

namespace {

TEST(HttpPage, BrowserShowsTheLastProbe) {
  testkit::TempDir dir{"sonde-page"};
  std::ofstream(dir.file("modules.yml")) << "modules:\n  connect_only:\n    prober: tcp\n";
  const uint32_t address = testing_support::uniqueLoopback();
  testkit::Process sonded = testkit::Process::spawn(
      {SONDE_BIN_DIR "/sonded"}, {{"SONDE_BUS", "unix:" + dir.file("s.sock")},
                                  {"SONDE_HTTP", support::IPAddr{address}.str() + ":0"},
                                  {"SONDE_MODULES", dir.file("modules.yml")}});
  ASSERT_TRUE(sonded.waitForOutput("http: listening on ", 10s)) << sonded.output();
  const std::string out = sonded.output();
  const uint16_t port =
      uint16_t(std::stoi(out.substr(out.find(':', out.find("listening on ")) + 1)));

  // Nothing listens there: the probe fails with "Connection refused".
  const std::string target = support::IPAddr{testing_support::uniqueLoopback()}.str() + ":9";
  ASSERT_EQ(
      testing_support::httpGet(address, port, "/probe?module=connect_only&target=" + target).status,
      200);

  const testkit::RunResult page =
      testkit::run({"chromium", "--headless", "--no-sandbox", "--disable-gpu", "--no-first-run",
                    "--user-data-dir=" + dir.file("chromium"), "--dump-dom",
                    "http://" + support::IPAddr{address}.str() + ":" + std::to_string(port) + "/"},
                   {{"HOME", dir.path()}}, 90s);
  ASSERT_EQ(page.exitStatus, 0) << page.err;
  EXPECT_NE(page.out.find("<li>connect_only (tcp, 5000 ms)</li>"), std::string::npos) << page.out;
  EXPECT_NE(page.out.find("<td>" + target + "</td>"), std::string::npos) << page.out;
  EXPECT_NE(page.out.find("connect: Connection refused"), std::string::npos) << page.out;
}

}  // namespace
