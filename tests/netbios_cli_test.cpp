// `sonde netbios` and `sonde send` end to end: the client runs the service
// in-process and talks to a fake NetBIOS responder served by this test's loop.
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <regex>
#include <sstream>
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
  FakeNetbiosResponder peer{loop, testing_support::uniqueLoopback()};
  std::string address = support::IPAddr{peer.address()}.str();
  // The next address, where nothing answers.
  std::string silent = support::IPAddr::fromHost(support::IPAddr{peer.address()}.host() + 1).str();
  // The answering host and the silent one, as one range.
  std::string pair = address + "-" + silent.substr(silent.rfind('.') + 1);
};

// Runs sonde on a pseudo-terminal (its standard output and error) and, once
// the terminal shows `until` (never when empty), types Ctrl-C there: the
// terminal, not the test, sends the signal. out is all the terminal showed; err how long the client
// took after Ctrl-C, in ms; the exit status, or minus the signal that ended it.
RunResult interruptOnTerminal(std::vector<std::string> args, const std::string& until) {
  args.insert(args.begin(), testing_support::program("sonde"));
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  int master = -1;
  const pid_t pid = forkpty(&master, nullptr, nullptr, nullptr);
  if (pid == 0) {
    execv(argv[0], argv.data());
    _exit(127);
  }
  RunResult result;
  if (pid < 0) return result;
  const auto start = std::chrono::steady_clock::now();
  std::chrono::steady_clock::time_point typed;
  bool sent = false;
  char buf[4096];
  while (std::chrono::steady_clock::now() - start < 30s) {
    pollfd p = {master, POLLIN, 0};
    if (poll(&p, 1, 100) < 0) break;
    if (p.revents) {
      const ssize_t n = read(master, buf, sizeof buf);
      if (n <= 0) break;  // EIO: the client is gone, and the terminal with it
      result.out.append(buf, static_cast<size_t>(n));
    }
    if (!sent && !until.empty() && result.out.find(until) != std::string::npos) {
      typed = std::chrono::steady_clock::now();
      sent = write(master, "\x03", 1) == 1;
    }
  }
  int status = 0;
  waitpid(pid, &status, 0);
  close(master);
  // Killed by the signal is not the same as exiting with 130 after it.
  result.exitStatus = WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status);
  if (sent)
    result.err = std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(
                                    std::chrono::steady_clock::now() - typed)
                                    .count());
  return result;
}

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

// -v adds the unit id to the line and lists the whole name table below it.
TEST_F(NetbiosCli, VerboseShowsTheMacAndEveryName) {
  peer.names.push_back({testing_support::padName("FILES", '\x20'), false});
  const RunResult r = sonde({"-v", "--no-progress", "netbios", address});
  EXPECT_EQ(r.exitStatus, 0) << r.err;
  const std::regex shown(address +
                         " +WORKSTATION1 +WORKGROUP +[0-9]+ ms +52:54:00:12:34:56\n"
                         "  WORKSTATION1 +<00> unique 0x400\n"
                         "  WORKGROUP +<00> group +0x8400\n"
                         "  FILES +<20> unique 0x400\n");
  EXPECT_TRUE(std::regex_match(r.out, shown)) << r.out;
}

// Every JSON line of one command has the same keys; a timeout gives the time
// waited as its elapsed_ms.
TEST_F(NetbiosCli, JsonLinesOfOneCommandHaveTheSameKeys) {
  const RunResult r = sonde({"--json", "--no-progress", "-t", "300ms", "netbios", pair});
  EXPECT_EQ(r.exitStatus, 1) << r.err;
  std::map<std::string, nlohmann::json> byStatus;
  std::istringstream lines(r.out);
  for (std::string line; std::getline(lines, line);) {
    auto j = nlohmann::json::parse(line);
    byStatus[j["status"]] = j;
  }
  ASSERT_EQ(byStatus.size(), 2u) << r.out;
  const auto& ok = byStatus["ok"];
  const auto& timeout = byStatus["timeout"];
  std::vector<std::string> okKeys, timeoutKeys;
  for (const auto& [k, v] : ok.items()) okKeys.push_back(k);
  for (const auto& [k, v] : timeout.items()) timeoutKeys.push_back(k);
  EXPECT_EQ(okKeys, timeoutKeys);
  EXPECT_EQ(okKeys, (std::vector<std::string>{"code", "command", "elapsed_ms", "group", "instance",
                                              "mac", "name", "names", "status", "target", "text"}));
  EXPECT_EQ(ok["mac"], "52:54:00:12:34:56");
  ASSERT_EQ(ok["names"].size(), 2u);
  EXPECT_EQ(ok["names"][0],
            (nlohmann::json{
                {"flags", 0x400}, {"group", false}, {"name", "WORKSTATION1"}, {"suffix", 0}}));
  EXPECT_EQ(ok["names"][1]["group"], true);
  EXPECT_TRUE(timeout["mac"].is_null());
  EXPECT_TRUE(timeout["names"].is_null());
  EXPECT_EQ(timeout["code"], 0xfe000d);
  EXPECT_GE(timeout["elapsed_ms"].get<int>(), 250);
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

// Targets from a file, with comments and blank lines, or from standard
// input; they add to those on the command line.
TEST_F(NetbiosCli, TargetsFromAFileOrStandardInput) {
  testkit::TempDir dir;
  const std::string file = dir.file("hosts");
  std::ofstream(file) << "# the answering host\n\n  " << address << "  # trailing comment\n";
  const RunResult fromFile = sonde({"-j", "-t", "300ms", "netbios", "-f", file, silent});
  EXPECT_EQ(fromFile.exitStatus, 1) << fromFile.err;
  EXPECT_EQ(lineCount(fromFile.out), 2u) << fromFile.out;
  EXPECT_NE(fromFile.out.find("\"target\":\"" + address + "\""), std::string::npos) << fromFile.out;
  const std::string command =
      "printf '%s\\n' " + address + " | " + testing_support::program("sonde") + " -f - netbios";
  const RunResult fromStdin = serving([&] {
    return testkit::run({"bash", "-c", command}, {}, 30s);
  });
  EXPECT_EQ(fromStdin.exitStatus, 0) << fromStdin.err;
  EXPECT_EQ(fromStdin.out.rfind(address + " ", 0), 0u) << fromStdin.out;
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

// The service's diagnostic lines, in-process, go to the terminal the
// progress bar is on: the bar is cleared first, not written over.
TEST_F(NetbiosCli, DiagnosticLinesClearTheProgressBarFirst) {
  peer.mode = FakeNetbiosResponder::Mode::WrongId;
  const RunResult r = serving([&] {
    return interruptOnTerminal({"-t", "500ms", "netbios", address}, "");
  });
  EXPECT_EQ(r.exitStatus, 1) << r.out;
  const size_t line = r.out.find("Netbios: unknown id ");
  ASSERT_NE(line, std::string::npos) << r.out;
  EXPECT_LT(r.out.find("ETA "), line) << r.out;
  ASSERT_GE(line, 4u);
  EXPECT_EQ(r.out.substr(line - 4, 4), "\r\033[K") << r.out;
}

// Ctrl-C on a terminal: sending stops, the lookup in flight gets 1 s, the
// summary of what finished follows a cleared bar, and the status is 130. The
// bar on the way shows done, in flight, rate, elapsed time and ETA.
TEST_F(NetbiosCli, CtrlCEndsWithTheSummaryOfWhatFinished) {
  const RunResult r = serving([&] {
    return interruptOnTerminal({"-t", "20s", "netbios", address, silent}, "1/2 done");
  });
  ASSERT_FALSE(r.err.empty()) << "no Ctrl-C typed; the terminal showed: " << r.out;
  EXPECT_EQ(r.exitStatus, 130) << r.out;
  const long ms = std::stol(r.err);
  EXPECT_GE(ms, 900) << r.out;
  EXPECT_LT(ms, 3000) << r.out;
  for (const char* shown : {"1/2 done, 1 in flight", "/s, ", "s elapsed", "ETA "})
    EXPECT_NE(r.out.find(shown), std::string::npos) << shown << " in " << r.out;
  const size_t summary = r.out.find("interrupted, 1 of 2 targets: 1 answered, 0 timed out");
  ASSERT_NE(summary, std::string::npos) << r.out;
  const size_t lastBar = r.out.rfind("ETA ");
  const size_t cleared = r.out.rfind("\r\033[K", summary);
  EXPECT_LT(lastBar, cleared) << r.out;
  EXPECT_NE(r.out.find(address), std::string::npos) << r.out;
}

}  // namespace
