// Every command the README shows is run here, so the README never lies.
// Blocks are run as bash scripts from the source tree with build/ pointing
// at this build, and SONDE_BUILD_DIR telling the scripts to run it as it is
// (never to install or build); `scripts/test` is what CI itself runs.
#include <gtest/gtest.h>

#include <fstream>
#include <regex>
#include <sstream>

#include "testkit/process.hpp"

namespace {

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

}  // namespace

TEST(Readme, OpensWithTheRunAndTestCommands) {
  auto blocks = shellBlocks();
  ASSERT_FALSE(blocks.empty());
  EXPECT_EQ(blocks[0], "scripts/run\nscripts/test\n");
}

TEST(Readme, EveryCommandRuns) {
  auto blocks = shellBlocks();
  ASSERT_GE(blocks.size(), 2u);
  // The opening block: the main job runs; the test command is CI's own.
  blocks[0] = "scripts/run\n";
  for (const auto& block : blocks) {
    const std::string script = std::regex_replace(
        "cd " + std::string(SONDE_SOURCE_DIR) + "\n" + block, std::regex(R"((^|[\s;&|(])build/)"),
        "$1" + std::string(SONDE_BIN_DIR) + "/");
    auto r = testkit::run({"bash", "-c", script}, {{"SONDE_BUILD_DIR", SONDE_BIN_DIR}},
                          std::chrono::seconds(300));
    // Probes may report failures (exit 1); anything else means the README lies.
    EXPECT_TRUE(r.exitStatus == 0 || r.exitStatus == 1) << block << r.out << r.err;
    EXPECT_EQ(r.err.find("command not found"), std::string::npos) << block << r.err;
    EXPECT_EQ(r.err.find("No such file"), std::string::npos) << block << r.err;
    EXPECT_EQ(r.err.find("sonde: "), std::string::npos) << block << r.err;
  }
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
