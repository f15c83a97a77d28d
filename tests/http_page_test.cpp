// sonded's / page in a real headless browser (Debian's chromium) at
// 1280x900: 30 probes, half of them failed. At least 20 of them are on the
// first screen, nothing scrolls sideways, failures look unlike successes,
// and each row's link opens that probe's own log.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>

#include "support/http_client.hpp"
#include "support/http_fixture.hpp"
#include "support/ip_addr.hpp"
#include "support/loopback.hpp"
#include "testkit/net.hpp"
#include "testkit/process.hpp"
#include "testkit/temp_dir.hpp"

using namespace std::chrono_literals;

namespace {

constexpr int kProbes = 30;
// A module name wider than its column: cut on the page, never widening it.
const std::string kLongName = "module_" + std::string(250, 'x');

// Measures the page as laid out in the window and writes what it found
// into the page, where --dump-dom shows it: the rows, those wholly inside
// the window, the page's width, the window's size, and the background of a
// failed and of a successful row.
constexpr const char* kMeasure = R"(<script>
(function () {
  const rows = Array.from(document.querySelectorAll('#recent tr.probe'));
  const visible = rows.filter(r => {
    const b = r.getBoundingClientRect();
    return b.top >= 0 && b.bottom <= window.innerHeight && b.height > 0;
  }).length;
  const bg = sel => {
    const cell = document.querySelector(sel);
    return cell ? getComputedStyle(cell).backgroundColor : 'none';
  };
  const out = document.createElement('pre');
  out.id = 'layout';
  out.textContent = 'rows=' + rows.length + ' visible=' + visible +
      ' width=' + document.documentElement.scrollWidth +
      ' window=' + window.innerWidth + 'x' + window.innerHeight +
      ' failbg=' + bg('tr.fail td').replace(/ /g, '') +
      ' okbg=' + bg('tr.ok td').replace(/ /g, '') + ' end';
  document.body.appendChild(out);
})();
</script>
)";

class HttpPage : public ::testing::Test {
 protected:
  void SetUp() override {
    std::ofstream(dir.file("modules.yml")) << "modules:\n  connect_only:\n    prober: tcp\n  "
                                           << kLongName << ":\n    prober: tcp\n    timeout: 1s\n";
    auto started = testing_support::startSondedWithHttp(dir, address);
    sonded = std::make_unique<testkit::Process>(std::move(started.process));
    ASSERT_NE(started.port, 0) << sonded->output();
    port = started.port;
    runProbes();
  }

  void TearDown() override {
    for (int fd : listeners) close(fd);
  }

  // Every probe has a target of its own, so that a log tells which probe
  // it is: successes connect to listeners of their own (the system
  // completes the handshake without accept), failures to ports nothing
  // listens on.
  void runProbes() {
    const uint32_t peers = testing_support::uniqueLoopback();
    const std::string closed = support::IPAddr{testing_support::uniqueLoopback()}.str();
    for (int i = 0; i < kProbes; ++i) {
      std::string target;
      if (i % 2 == 0) {
        const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in sa = testkit::inetAddress(peers, 0);
        ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
        ASSERT_EQ(listen(fd, 8), 0);
        socklen_t len = sizeof sa;
        getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
        listeners.push_back(fd);
        target = support::IPAddr{peers}.str() + ":" + std::to_string(ntohs(sa.sin_port));
      } else {
        target = closed + ":" + std::to_string(1000 + i);
      }
      const std::string module = i % 3 == 0 ? kLongName : "connect_only";
      const auto a =
          testing_support::httpGet(address, port, "/probe?module=" + module + "&target=" + target);
      ASSERT_EQ(a.status, 200) << a.body;
      ASSERT_NE(a.body.find(i % 2 == 0 ? "\nprobe_success 1\n" : "\nprobe_success 0\n"),
                std::string::npos)
          << target << ": " << a.body;
      expected[target] = module;
    }
  }

  std::string url(const std::string& path) const {
    return "http://" + support::IPAddr{address}.str() + ":" + std::to_string(port) + path;
  }

  testkit::RunResult chromium(const std::vector<std::string>& args) {
    std::vector<std::string> argv = {"chromium",
                                     "--headless",
                                     "--no-sandbox",
                                     "--disable-gpu",
                                     "--no-first-run",
                                     "--hide-scrollbars",
                                     "--window-size=1280,900",
                                     "--user-data-dir=" + dir.file("chromium")};
    argv.insert(argv.end(), args.begin(), args.end());
    return testkit::run(argv, {{"HOME", dir.path()}}, 90s);
  }

  testkit::TempDir dir{"sonde-page"};
  uint32_t address = testing_support::uniqueLoopback();
  uint16_t port = 0;
  std::unique_ptr<testkit::Process> sonded;
  std::vector<int> listeners;
  std::map<std::string, std::string> expected;  // target -> module
};

TEST_F(HttpPage, FirstScreenAt1280x900ShowsAtLeast20Probes) {
  // The screenshot a person would see; SONDE_PAGE_SCREENSHOT keeps a copy.
  const std::string shot = dir.file("page.png");
  const testkit::RunResult s = chromium({"--screenshot=" + shot, url("/")});
  ASSERT_EQ(s.exitStatus, 0) << s.err;
  std::ifstream png(shot, std::ios::binary);
  std::string head(24, '\0');
  png.read(head.data(), 24);
  ASSERT_EQ(head.substr(1, 3), "PNG");
  // Width and height, big-endian, in the IHDR chunk.
  const auto be32 = [&](size_t at) {
    return (uint32_t(uint8_t(head[at])) << 24) | (uint32_t(uint8_t(head[at + 1])) << 16) |
           (uint32_t(uint8_t(head[at + 2])) << 8) | uint32_t(uint8_t(head[at + 3]));
  };
  EXPECT_EQ(be32(16), 1280u);
  EXPECT_EQ(be32(20), 900u);
  if (const char* keep = std::getenv("SONDE_PAGE_SCREENSHOT"))
    std::filesystem::copy_file(shot, keep, std::filesystem::copy_options::overwrite_existing);

  // The page as served: no script and nothing from elsewhere.
  const auto page = testing_support::httpGet(address, port, "/");
  ASSERT_EQ(page.status, 200);
  EXPECT_EQ(page.body.find("<script"), std::string::npos);
  EXPECT_EQ(page.body.find("src="), std::string::npos);
  EXPECT_EQ(page.body.find("href=\"http"), std::string::npos);
  EXPECT_EQ(page.body.find("url("), std::string::npos);

  // The same page, laid out in the same window, measured by a script the
  // test adds at its end.
  std::string measured = page.body;
  measured.insert(measured.rfind("</body>"), kMeasure);
  std::ofstream(dir.file("measured.html")) << measured;
  const testkit::RunResult m = chromium({"--dump-dom", "file://" + dir.file("measured.html")});
  ASSERT_EQ(m.exitStatus, 0) << m.err;
  std::smatch r;
  ASSERT_TRUE(std::regex_search(m.out, r,
                                std::regex("rows=(\\d+) visible=(\\d+) width=(\\d+) "
                                           "window=(\\d+)x(\\d+) failbg=(\\S+) okbg=(\\S+) end")))
      << m.out;
  EXPECT_EQ(std::stoi(r[1]), kProbes);
  EXPECT_GE(std::stoi(r[2]), 20) << r[0];
  EXPECT_EQ(std::stoi(r[4]), 1280) << r[0];
  EXPECT_LE(std::stoi(r[5]), 900) << r[0];
  // No sideways scrolling.
  EXPECT_LE(std::stoi(r[3]), std::stoi(r[4])) << r[0];
  // A failure stands out.
  EXPECT_NE(r[6].str(), r[7].str()) << r[0];
}

TEST_F(HttpPage, EachRowLinksToItsOwnLog) {
  const testkit::RunResult dom = chromium({"--dump-dom", url("/")});
  ASSERT_EQ(dom.exitStatus, 0) << dom.err;
  // Each row as the browser built it: its class, target, result and link.
  const std::regex row(
      "<tr class=\"probe (ok|fail)\">.*?<td>([^<]*)</td><td title=\"[^\"]*\">([^<]*)</td>"
      "<td class=\"result\"[^>]*>([^<]*)</td>.*?<a class=\"log\" href=\"(/log/\\d+)\">log</a>");
  std::set<std::string> targets, links;
  std::string firstLink, firstTarget;
  for (auto it = std::sregex_iterator(dom.out.begin(), dom.out.end(), row);
       it != std::sregex_iterator(); ++it) {
    const std::smatch& m = *it;
    const bool ok = m[1] == "ok";
    const std::string module = m[2], target = m[3], result = m[4], link = m[5];
    EXPECT_EQ(expected[target], module) << target;
    EXPECT_EQ(result, ok ? "ok" : "failed: connect: Connection refused") << target;
    targets.insert(target);
    links.insert(link);
    if (firstLink.empty()) {
      firstLink = link;
      firstTarget = target;
    }
    const auto log = testing_support::httpGet(address, port, link);
    EXPECT_EQ(log.status, 200) << link;
    EXPECT_EQ(log.body.rfind("Probe of " + target + " with module " + module + " (tcp)", 0), 0u)
        << link << ": " << log.body;
    EXPECT_NE(log.body.find(ok ? "\nresult: ok after "
                               : "\nresult: failed: connect: "
                                 "Connection refused after "),
              std::string::npos)
        << link << ": " << log.body;
  }
  EXPECT_EQ(targets.size(), size_t(kProbes)) << dom.out;
  EXPECT_EQ(links.size(), size_t(kProbes));
  // The browser follows a link to the same text.
  ASSERT_FALSE(firstLink.empty());
  const testkit::RunResult log = chromium({"--dump-dom", url(firstLink)});
  ASSERT_EQ(log.exitStatus, 0) << log.err;
  EXPECT_NE(log.out.find("Probe of " + firstTarget + " with module "), std::string::npos)
      << log.out;
}

}  // namespace
