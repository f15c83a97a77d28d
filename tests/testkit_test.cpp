// The test kit itself: what a child's end is reported as, where its output
// goes, and that a child of a test starts as one from a shell would.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>

#include "testkit/net.hpp"
#include "testkit/process.hpp"
#include "testkit/temp_dir.hpp"
#include "testkit/wait.hpp"

using testkit::Output;
using testkit::Process;
using namespace std::chrono_literals;

namespace {

// Each script is checked for exit status and for what it wrote to each stream; a child ended by a
// signal reports 128 plus its number, so the kill case expects 128 + 15 = 143.
TEST(TestkitRun, ReportsHowTheChildEnded) {
  struct Case {
    const char* script;
    int status;
    const char* out;
    const char* err;
  };
  const Case cases[] = {
      {"echo out; echo err >&2", 0, "out\n", "err\n"},
      {"exit 3", 3, "", ""},
      {"echo \"$SONDE_TESTKIT_VALUE\"", 0, "from the test\n", ""},
      {"read line; echo \"[$line]\"", 0, "[]\n", ""},  // standard input is empty
      {"kill -TERM $$", 128 + SIGTERM, "", ""},
  };
  for (const Case& c : cases) {
    // The second argument adds an environment variable, which the third script echoes back.
    auto r = testkit::run({"sh", "-c", c.script}, {{"SONDE_TESTKIT_VALUE", "from the test"}});
    EXPECT_EQ(r.exitStatus, c.status) << c.script;
    EXPECT_EQ(r.out, c.out) << c.script;
    EXPECT_EQ(r.err, c.err) << c.script;
  }
}

TEST(TestkitRun, KillsAChildPastItsLimit) {
  const auto start = std::chrono::steady_clock::now();
  // The third argument is a time limit: sleep would take 30 s, the 200 ms limit ends it, and -1 is
  // the status of a killed child; the 10 s bound shows run did not wait out the sleep.
  auto r = testkit::run({"sleep", "30"}, {}, 200ms);
  EXPECT_EQ(r.exitStatus, -1);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
}

TEST(TestkitRun, AProgramThatIsNotThereSaysSo) {
  // A program that cannot be started gives status 127 and a line on standard error that names it.
  auto r = testkit::run({"sonde-testkit-no-such-program"});
  EXPECT_EQ(r.exitStatus, 127);
  EXPECT_NE(r.err.find("cannot start sonde-testkit-no-such-program"), std::string::npos) << r.err;
}

TEST(TestkitProcess, CombinedOutputKeepsTheOrderWritten) {
  // With no output mode given, both streams go into one text in the order written, so the line
  // sent to standard error sits between the other two.
  auto p = Process::spawn({"sh", "-c", "echo one; echo two >&2; echo three"});
  EXPECT_EQ(p.wait(), 0);
  EXPECT_EQ(p.output(), "one\ntwo\nthree\n");
}

TEST(TestkitProcess, QuietDropsTheOutput) {
  // Output::Quiet keeps nothing, so output() is empty although the script printed a line.
  auto p = Process::spawn({"sh", "-c", "echo dropped"}, {}, Output::Quiet);
  EXPECT_EQ(p.wait(), 0);
  EXPECT_EQ(p.output(), "");
}

// The caller's loop may block SIGTERM; a child must still end on it.
TEST(TestkitProcess, ChildSeesSignalsTheCallerBlocks) {
  sigset_t term, old;
  sigemptyset(&term);
  sigaddset(&term, SIGTERM);
  // SIGTERM is blocked only around the spawn and restored at once; the child must still not
  // inherit the block.
  ASSERT_EQ(pthread_sigmask(SIG_BLOCK, &term, &old), 0);
  auto p = Process::spawn({"sh", "-c", "echo ready; exec sleep 30"});
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  ASSERT_TRUE(p.waitForOutput("ready"));
  EXPECT_EQ(p.stop(SIGTERM, 5s), 128 + SIGTERM);
  EXPECT_FALSE(p.running());
}

TEST(TestkitProcess, StopKillsAChildThatIgnoresTheSignal) {
  // The trap ignores TERM, so stop's 300 ms run out; it then kills the child and returns -1.
  auto p = Process::spawn({"sh", "-c", "trap '' TERM; echo ready; while :; do sleep 1; done"});
  ASSERT_TRUE(p.waitForOutput("ready"));
  EXPECT_EQ(p.stop(SIGTERM, 300ms), -1);
  EXPECT_FALSE(p.running());
  // Signal 0 only tests that the pid exists; -1 shows it was reaped.
  EXPECT_EQ(kill(p.pid(), 0), -1);  // reaped, not left a zombie
}

TEST(TestkitProcess, ForkedBodyGivesItsStatusAndOutput) {
  // The lambda runs in a child: its return value becomes the exit status, and what it writes to
  // std::cout is captured.
  auto p = Process::fork([] {
    std::cout << "from the child" << std::endl;
    return 7;
  });
  EXPECT_EQ(p.wait(), 7);
  EXPECT_EQ(p.output(), "from the child\n");
}

TEST(TestkitProcess, DestructorEndsARunningChild) {
  pid_t pid;
  {
    // Leaving this scope destroys p while sleep still runs; the destructor must end and reap it.
    auto p = Process::spawn({"sleep", "30"});
    pid = p.pid();
    ASSERT_GT(pid, 0);
  }
  EXPECT_EQ(kill(pid, 0), -1);
}

TEST(TestkitTempDir, IsRemovedWithItsContents) {
  std::string path;
  {
    testkit::TempDir dir;
    path = dir.path();
    std::filesystem::create_directory(dir.file("sub"));
    ASSERT_TRUE(std::filesystem::exists(dir.file("sub")));
  }
  EXPECT_FALSE(std::filesystem::exists(path));
}

TEST(TestkitWait, TcpListenerAndUnixSocket) {
  // Nothing listens on the spare port at first, so waitForTcp fails; after bind and listen it
  // succeeds.
  const int port = testkit::spareTcpPort();
  ASSERT_GT(port, 0);
  EXPECT_FALSE(testkit::waitForTcp(uint16_t(port), 100ms));
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a = testkit::inetAddress(htonl(INADDR_LOOPBACK), uint16_t(port));
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(listen(fd, 1), 0);
  EXPECT_TRUE(testkit::waitForTcp(uint16_t(port), 1s));
  close(fd);

  testkit::TempDir dir;
  EXPECT_FALSE(testkit::waitForUnixSocket(dir.file("none.sock"), 100ms));
}

}  // namespace
