// Every command the README shows is run here, so the README never lies.
//
// Each ```sh block runs as written, in order, each in a fresh bash, the way
// a user pastes it after the ones before it:
//  - in a scratch directory that is also HOME, holding `build`, a link to
//    this test's own build tree (what the README's `build/` is for the user),
//    so the install block installs this tree into the scratch ~/.local;
//    that bin directory comes first on PATH, as the install block's export
//    puts it for the user;
//  - in a private network namespace when we are root, so the fixed loopback
//    addresses and ports of the blocks never meet another run's;
//  - in a process group of its own, killed at the end whatever happened, so
//    no server a block starts outlives it;
//  - under an ERR trap: any command that fails stops the block and fails
//    the test, except `sonde` exiting 1, which is a probe reporting a
//    failure or a timeout (what some of the commands show on purpose).
//
// The one skipped block, by rule: the opening one, which must hold exactly
// the two first-run commands `scripts/run` and `scripts/test`. They install
// packages and build, which no test may do (SONDE_IN_TEST stops them);
// FirstRunShowsAnAnswer runs `scripts/run` on this tree instead, and
// `scripts/test` is what CI runs.
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "testkit/process.hpp"
#include "testkit/temp_dir.hpp"

namespace {

using namespace std::chrono_literals;

std::vector<std::string> shellBlocks() {
  std::ifstream f(std::string(SONDE_SOURCE_DIR) + "/README.md");
  std::vector<std::string> blocks;
  std::string line, block;
  bool in = false;
  while (std::getline(f, line)) {
    if (!in && line == "```sh") {
      in = true;
      block.clear();
    } else if (in && line == "```") {
      in = false;
      blocks.push_back(block);
    } else if (in) {
      block += line + "\n";
    }
  }
  return blocks;
}

const std::string kFirstRun = "scripts/run\nscripts/test\n";

// Stops the block at the first failing command; `sonde` may exit 1.
const std::string kPrologue =
    "set -E\n"
    "trap 'rc=$?; case \"$rc:$BASH_COMMAND\" in 1:sonde\\ *) ;; *) "
    "echo \"README block failed: $BASH_COMMAND: exit status $rc\" >&2; exit 100;; esac' ERR\n"
    "cd \"$HOME\"\n"
    ". \"$0\"\n";

// Runs one block as the file comment says; its exit status and output.
testkit::RunResult runBlock(const testkit::TempDir& home, const std::string& block) {
  const std::string file = home.file("block.sh");
  std::ofstream(file) << block;
  const char* inherited = std::getenv("PATH");
  const std::string path =
      home.path() + "/.local/bin:" + (inherited ? inherited : "/usr/local/bin:/usr/bin:/bin");
  auto child = testkit::Process::fork(
      [&] {
        setsid();
        if (geteuid() == 0 && (unshare(CLONE_NEWNET) != 0 || system("ip link set lo up") != 0))
          return 125;
        return testkit::exec({"bash", "-c", kPrologue, file},
                             {{"HOME", home.path()}, {"PATH", path}});
      },
      testkit::Output::Separate);
  testkit::RunResult r;
  r.exitStatus = child.wait(120s);
  // Whatever the block left running (its servers, or all of it when it
  // took too long) goes with its process group.
  if (child.pid() > 0) kill(-child.pid(), SIGKILL);
  r.out = child.output();
  r.err = child.errors();
  return r;
}

}  // namespace

TEST(Readme, OpensWithTheRunAndTestCommands) {
  auto blocks = shellBlocks();
  ASSERT_FALSE(blocks.empty());
  EXPECT_EQ(blocks[0], kFirstRun);
}

TEST(Readme, EveryCommandRuns) {
  auto blocks = shellBlocks();
  ASSERT_GE(blocks.size(), 4u);
  ASSERT_EQ(blocks[0], kFirstRun);
  testkit::TempDir home("sonde-readme");
  std::filesystem::create_directory_symlink(SONDE_BIN_DIR, home.file("build"));
  for (size_t i = 1; i < blocks.size(); ++i) {
    const auto r = runBlock(home, blocks[i]);
    EXPECT_EQ(r.exitStatus, 0) << blocks[i] << r.out << r.err;
    // Error lines of our programs even where the shell saw no failure
    // (a background service that could not start).
    EXPECT_EQ(r.err.find("sonde: "), std::string::npos) << blocks[i] << r.err;
    EXPECT_EQ(r.err.find("sonded: "), std::string::npos) << blocks[i] << r.err;
  }
  // The install block put the programs where the blocks after it ran them.
  EXPECT_TRUE(std::filesystem::exists(home.file(".local/bin/sonded")));
}

// The first command a new user runs shows the main job working: one line
// saying what ran, an answer, exit 0, in a few seconds.
TEST(Readme, FirstRunShowsAnAnswer) {
  const auto start = std::chrono::steady_clock::now();
  auto r = testkit::run({std::string(SONDE_SOURCE_DIR) + "/scripts/run"},
                        {{"SONDE_BUILD_DIR", SONDE_BIN_DIR}}, std::chrono::seconds(60));
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(r.exitStatus, 0) << r.out << r.err;
  EXPECT_EQ(r.err,
            "scripts/run: running sonde netbios 127.0.0.1 (the service in-process) against a "
            "NetBIOS responder in a private network namespace\n");
  EXPECT_EQ(r.out.rfind("127.0.0.1 ", 0), 0u) << r.out;
  EXPECT_NE(r.out.find("BENCHHOST"), std::string::npos) << r.out;
  EXPECT_LT(took, std::chrono::seconds(5));
}
