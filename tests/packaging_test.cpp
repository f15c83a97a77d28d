// The systemd unit verifies and keeps its sandboxing.
#include <gtest/gtest.h>

#include <fstream>
#include <regex>
#include <sstream>

#include "support/process.hpp"
#include "testkit/temp_dir.hpp"

namespace {
std::string unitForThisBuild(const std::string& dir) {
  std::ifstream in(std::string(SONDE_SOURCE_DIR) + "/packaging/sonded.service");
  std::stringstream s;
  s << in.rdbuf();
  // verify checks that ExecStart exists: point it at the binary just built.
  const std::string unit = std::regex_replace(s.str(), std::regex("/usr/local/bin/sonded"),
                                              testing_support::program("sonded"));
  const std::string path = dir + "/sonded.service";
  std::ofstream(path) << unit;
  return path;
}
}  // namespace

TEST(Packaging, UnitVerifies) {
  testkit::TempDir dir;
  auto r = testkit::run({"systemd-analyze", "verify", unitForThisBuild(dir.path())});
  EXPECT_EQ(r.exitStatus, 0) << r.out << r.err;
  EXPECT_TRUE(r.err.empty()) << r.err;
}

TEST(Packaging, SandboxExposureStaysLow) {
  testkit::TempDir dir;
  auto r =
      testkit::run({"systemd-analyze", "security", "--offline=true", unitForThisBuild(dir.path())});
  std::smatch m;
  ASSERT_TRUE(
      std::regex_search(r.out, m, std::regex(R"(Overall exposure level for \S+: ([0-9.]+))")))
      << r.out << r.err;
  EXPECT_LE(std::stod(m[1]), 2.0) << r.out;
  for (const char* setting :
       {"User=/DynamicUser=", "NoNewPrivileges=", "CapabilityBoundingSet=~CAP_SYS_ADMIN",
        "RestrictAddressFamilies=~AF_PACKET", "SystemCallFilter=~@privileged", "ProtectSystem="})
    EXPECT_NE(r.out.find(std::string("✓ ") + setting), std::string::npos) << setting;
}
