// Sweeps through the real sonde binary, on the points where a long run
// must stay bounded and say why things went wrong: a target file read as
// its targets are sent, the descriptor limit of an in-process sweep, error
// lines and the summary's reasons. Each test runs in a network namespace of
// its own, so the closed ports it probes are closed for certain.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <sstream>
#include <thread>

#include "mbus/errors.hpp"
#include "mbus/reserved.hpp"
#include "support/private_network.hpp"
#include "support/process.hpp"
#include "support/unix_peer.hpp"
#include "testkit/temp_dir.hpp"

using testing_support::program;
using testkit::Process;
using testkit::run;
using namespace std::chrono_literals;

namespace {

size_t count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// A TCP listener on 127.0.0.1 that never accepts: connections complete (the
// kernel answers for it) and then nothing is ever said.
struct SilentListener {
  SilentListener() {
    fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || listen(fd, 64) != 0)
      ADD_FAILURE() << "listen: " << strerror(errno);
    socklen_t len = sizeof sa;
    getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
    port = ntohs(sa.sin_port);
  }
  ~SilentListener() { close(fd); }
  int fd = -1;
  uint16_t port = 0;
};

class CliSweep : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string why;
    ASSERT_TRUE(testing_support::enterPrivateNetwork(why)) << why;
  }
  testkit::TempDir dir_;
};

// Probes in flight in the process each hold a socket: a -c beyond the
// descriptor limit is lowered, with one line saying so, instead of failing
// probes with "Too many open files". The soft limit is raised to the hard
// one first, so a low soft limit alone costs nothing.
TEST_F(CliSweep, ConcurrencyFitsTheDescriptorLimit) {
  struct Case {
    rlim_t soft, hard;
    const char* concurrency;
    const char* said;  // on standard error, or null for nothing about it
  } cases[] = {
      {200, 200, "1000", "sonde: -c 1000 lowered to "},
      {100, 200, "1000", "sonde: -c 1000 lowered to "},
      {200, 4096, "1000", nullptr},
      {200, 200, "50", nullptr},
  };
  constexpr int kTargets = 3000;
  for (const auto& c : cases) {
    const std::string shown =
        std::to_string(c.soft) + ":" + std::to_string(c.hard) + " -c " + c.concurrency;
    auto child = Process::fork(
        [&] {
          const rlimit limit{c.soft, c.hard};
          if (setrlimit(RLIMIT_NOFILE, &limit) != 0) return 125;
          return testkit::exec({program("sonde"), "-j", "-c", c.concurrency, "tcp",
                                "127.0.0.1:1-" + std::to_string(kTargets)});
        },
        testkit::Output::Separate);
    EXPECT_EQ(child.wait(60s), 1) << shown << child.errors();
    const std::string out = child.output(), err = child.errors();
    EXPECT_EQ(count(out, "\n"), size_t{kTargets}) << shown;
    EXPECT_EQ(count(out, "connect: Connection refused"), size_t{kTargets})
        << shown << ": " << out.substr(0, 2000);
    EXPECT_EQ(count(out + err, "Too many open files"), 0u) << shown;
    if (c.said) {
      EXPECT_EQ(err.rfind(c.said, 0), 0u) << shown << ": " << err;
      EXPECT_NE(err.find("only " + std::to_string(c.hard) + " descriptors (ulimit -n)\n"),
                std::string::npos)
          << shown << ": " << err;
    } else {
      EXPECT_EQ(err.find("lowered"), std::string::npos) << shown << ": " << err;
    }
  }
}

// The summary says why replies did not succeed, counted by reason; an error
// reply prints its line although the human form of a sweep lists only the
// ok ones.
TEST_F(CliSweep, SummaryCountsWhatWentWrongByReason) {
  SilentListener silent;
  std::string why;
  // No name server answers here: a name fails at once.
  ASSERT_TRUE(testing_support::useNameServer("127.0.0.54", dir_.file("resolv.conf"), why)) << why;
  auto r = run({program("sonde"), "-t", "500ms", "tcp", "127.0.0.1:1-3",
                "127.0.0.1:" + std::to_string(silent.port), "nosuch.test:1", "--expect1", "^OK"});
  EXPECT_EQ(r.exitStatus, 1) << r.err;
  // Only the error's line: nothing answered.
  EXPECT_EQ(count(r.out, "\n"), 1u) << r.out;
  EXPECT_EQ(r.out.rfind("nosuch.test:1 ", 0), 0u) << r.out;
  EXPECT_NE(r.out.find("cannot resolve nosuch.test: "), std::string::npos) << r.out;
  std::istringstream lines(r.err);
  std::vector<std::string> err;
  for (std::string line; std::getline(lines, line);) err.push_back(line);
  ASSERT_EQ(err.size(), 4u) << r.err;
  EXPECT_EQ(err[0].rfind("5 targets: 0 answered, 1 timed out, 3 failed, 1 errors in ", 0), 0u)
      << r.err;
  EXPECT_EQ(err[1], "  3 failed: 3 \u00d7 connect: Connection refused");
  EXPECT_EQ(err[2], "  1 timed out: 1 \u00d7 step 1: waiting for /^OK/");
  EXPECT_EQ(err[3].rfind("  1 error: 1 \u00d7 cannot resolve: ", 0), 0u) << err[3];
}

// A bus that refuses every command, as a service does a sender without
// the permission: each refusal is a line, and the summary says it once.
TEST_F(CliSweep, ErrorRepliesOfASweepEachPrintALine) {
  const std::string path = dir_.file("bus.sock");
  testing_support::UnixListener listener(path);
  ASSERT_TRUE(listener.listening());
  std::atomic<int> refused{0};
  std::thread bus([&] {
    auto client = listener.accept(10s);
    if (!client) return;
    while (auto request = client->read(10s)) {
      mbus::message reply = mbus::errorMsg(mbus::ERR_DENIED, "permission denied");
      reply.insert<mbus::u32_id>(mbus::FLD_SEQ, request->get<mbus::u32_id>(mbus::FLD_SEQ));
      if (!client->send(reply)) break;
      ++refused;
    }
  });
  auto r = run({program("sonde"), "--bus", "unix:" + path, "netbios", "127.0.0.1-4"});
  bus.join();
  EXPECT_EQ(r.exitStatus, 1) << r.err;
  EXPECT_EQ(refused, 4);
  EXPECT_EQ(count(r.out, "\n"), 4u) << r.out;
  EXPECT_EQ(count(r.out, "error"), 4u) << r.out;
  EXPECT_EQ(count(r.out, "permission denied"), 4u) << r.out;
  EXPECT_NE(r.err.find("4 targets: 0 answered, 0 timed out, 0 failed, 4 errors"), std::string::npos)
      << r.err;
  EXPECT_NE(r.err.find("\n  4 errors: 4 \u00d7 permission denied\n"), std::string::npos) << r.err;
}

// Standard input is read as targets are sent: each line here is written
// only once the reply to the one before it has come out. A bad line met on
// the way ends the sending; what was sent is reported, then the bad line.
TEST_F(CliSweep, StandardInputIsReadAsTargetsAreSent) {
  int pipeFds[2];
  ASSERT_EQ(pipe2(pipeFds, O_CLOEXEC), 0);
  auto child = Process::fork(
      [&] {
        if (dup2(pipeFds[0], STDIN_FILENO) < 0) return 125;
        return testkit::exec({program("sonde"), "-j", "tcp", "-f", "-"});
      },
      testkit::Output::Separate);
  close(pipeFds[0]);
  auto say = [&](const std::string& line) {
    ASSERT_EQ(write(pipeFds[1], line.data(), line.size()), ssize_t(line.size()));
  };
  say("127.0.0.1:1\n");
  EXPECT_TRUE(child.waitForOutput("\"target\":\"127.0.0.1:1\"", 10s)) << child.errors();
  say("# a comment, then two targets on their way\n127.0.0.1:2\n");
  EXPECT_TRUE(child.waitForOutput("\"target\":\"127.0.0.1:2\"", 10s)) << child.errors();
  say("127.0.0.1:3-x\n127.0.0.1:4\n");
  close(pipeFds[1]);
  EXPECT_EQ(child.wait(10s), 2) << child.errors();
  EXPECT_EQ(count(child.output(), "\n"), 2u) << child.output();
  EXPECT_EQ(child.output().find("127.0.0.1:4"), std::string::npos) << child.output();
  const std::string err = child.errors();
  EXPECT_NE(err.find("2 targets: 0 answered, 0 timed out, 2 failed"), std::string::npos) << err;
  const std::string last = "sonde: standard input line 4: bad target '127.0.0.1:3-x'";
  ASSERT_NE(err.rfind(last), std::string::npos) << err;
  EXPECT_EQ(err.substr(err.rfind('\n', err.size() - 2) + 1).rfind(last, 0), 0u) << err;
}

// The peak resident size, in KB, of sonde sending a datagram to each of
// `lines` targets of a file.
long peakOfSendingFile(const std::string& file, int lines) {
  {
    std::ofstream f(file);
    for (int i = 0; i < lines; ++i)
      f << "127.1." << (i >> 16) << '.' << ((i >> 8) & 255) << ':' << (1 + (i & 255)) << '\n';
  }
  // Memory the address sanitizer keeps after it was freed is not sonde's.
  const char* asan = getenv("ASAN_OPTIONS");
  const std::string options = std::string(asan ? asan : "") + ":quarantine_size_mb=0";
  // The child runs sonde and reports its peak resident size.
  auto child = Process::fork(
      [&] {
        const pid_t pid = ::fork();
        if (pid == 0) {
          const int null = open("/dev/null", O_WRONLY);
          dup2(null, STDOUT_FILENO);
          _exit(testkit::exec({program("sonde"), "-q", "send", "-f", file, "--payload", "x"},
                              {{"ASAN_OPTIONS", options}}));
        }
        int status = 0;
        rusage usage{};
        if (wait4(pid, &status, 0, &usage) != pid) return 125;
        printf("%ld\n", usage.ru_maxrss);
        fflush(stdout);
        return WIFEXITED(status) ? WEXITSTATUS(status) : 126;
      },
      testkit::Output::Separate);
  EXPECT_EQ(child.wait(120s), 0) << child.errors();
  return std::atol(child.output().c_str());
}

// A file of 200,000 targets runs in the memory of one of 25,000: it is read
// as its targets are sent, never held whole.
TEST_F(CliSweep, LongTargetFileRunsInFlatMemory) {
  const long few = peakOfSendingFile(dir_.file("few"), 25000);
  const long many = peakOfSendingFile(dir_.file("many"), 200000);
  ASSERT_GT(few, 0);
  // Held whole, the 175,000 more lines would take some 45 MB more.
  EXPECT_LT(many, few + 8 * 1024) << few << " KB, then " << many << " KB";
}

// A line too long for a target is refused with its start, never echoed
// whole; a target before a long comment still counts.
TEST_F(CliSweep, LongLinesAreCutInMessages) {
  const std::string file = dir_.file("long");
  {
    std::ofstream f(file);
    f << "127.0.0.1:1 #" << std::string(200000, 'c') << "\n" << std::string(3000000, 'a') << "\n";
  }
  auto r = run({program("sonde"), "tcp", "-f", file});
  EXPECT_EQ(r.exitStatus, 2);
  EXPECT_TRUE(r.out.empty()) << r.out.substr(0, 200);
  EXPECT_EQ(r.err, "sonde: " + file + " line 2: longer than 65536 bytes: '" + std::string(80, 'a') +
                       "\u2026'\n");
}

}  // namespace
