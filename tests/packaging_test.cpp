// The systemd units, with the drop-ins shipped beside them, verify and keep
// their sandboxing; the template keeps the plain unit's; every variable the
// packaging files set is one sonded(8) describes.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <vector>

#include "support/process.hpp"
#include "testkit/temp_dir.hpp"

namespace {

const std::string kPackaging = std::string(SONDE_SOURCE_DIR) + "/packaging/";

std::string slurp(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

struct UnitCase {
  const char* name;
  const char* unit;    // under packaging/
  const char* dropIn;  // under packaging/, or null
  bool user;           // for the user manager
};

const UnitCase kUnits[] = {
    {"service", "sonded.service", nullptr, false},
    {"template", "sonded@.service", nullptr, false},
    {"service sharing its socket", "sonded.service", "share-socket.conf", false},
    {"template sharing its socket", "sonded@.service", "share-socket.conf", false},
    {"service with NATS credentials", "sonded.service", "nats-credentials.conf", false},
    {"user unit", "user/sonded.service", nullptr, true},
};

// The case's unit in dir, its ExecStart pointing at the sonded just built
// (verify checks that it exists), with its drop-in where systemd finds it.
std::string unitForThisBuild(const std::string& dir, const UnitCase& c) {
  const std::string unit =
      std::regex_replace(slurp(kPackaging + c.unit), std::regex("/usr/local/bin/sonded"),
                         testing_support::program("sonded"));
  const std::string name = std::filesystem::path(c.unit).filename();
  const std::string path = dir + "/" + name;
  std::ofstream(path) << unit;
  if (c.dropIn) {
    std::filesystem::create_directory(path + ".d");
    std::filesystem::copy_file(kPackaging + c.dropIn, path + ".d/" + c.dropIn);
  }
  return path;
}

testkit::RunResult analyze(const UnitCase& c, const std::vector<std::string>& args,
                           const testkit::TempDir& dir) {
  std::vector<std::string> argv = {"systemd-analyze"};
  if (c.user) argv.push_back("--user");
  argv.insert(argv.end(), args.begin(), args.end());
  argv.push_back(unitForThisBuild(dir.path(), c));
  // verify reads the pages Documentation= names: sonded(8) from the source.
  std::filesystem::create_directories(dir.path() + "/man/man8");
  std::filesystem::copy_file(std::string(SONDE_SOURCE_DIR) + "/docs/man/sonded.8",
                             dir.path() + "/man/man8/sonded.8");
  // The user manager's paths start from the runtime and home directories:
  // empty ones, so that no unit of the caller's own comes in.
  return testkit::run(
      argv,
      {{"XDG_RUNTIME_DIR", dir.path()}, {"HOME", dir.path()}, {"MANPATH", dir.path() + "/man"}});
}

// The lines of the [Service] section, comments left out.
std::vector<std::string> serviceLines(const std::string& unit) {
  std::vector<std::string> lines;
  std::istringstream in(unit);
  bool service = false;
  for (std::string line; std::getline(in, line);) {
    if (!line.empty() && line[0] == '[')
      service = line == "[Service]";
    else if (service && !line.empty() && line[0] != '#')
      lines.push_back(line);
  }
  return lines;
}

}  // namespace

TEST(Packaging, UnitsAndDropInsVerify) {
  for (const UnitCase& c : kUnits) {
    testkit::TempDir dir;
    auto r = analyze(c, {"verify"}, dir);
    EXPECT_EQ(r.exitStatus, 0) << c.name << ": " << r.out << r.err;
    EXPECT_EQ(r.err, "") << c.name;
  }
}

TEST(Packaging, SandboxExposureStaysLow) {
  for (const UnitCase& c : kUnits) {
    if (c.user) continue;  // a user manager cannot build most of the sandbox
    testkit::TempDir dir;
    auto r = analyze(c, {"security", "--offline=true"}, dir);
    std::smatch m;
    ASSERT_TRUE(
        std::regex_search(r.out, m, std::regex(R"(Overall exposure level for \S+: ([0-9.]+))")))
        << c.name << ": " << r.out << r.err;
    EXPECT_LE(std::stod(m[1]), 2.0) << c.name << ": " << r.out;
    for (const char* setting :
         {"User=/DynamicUser=", "NoNewPrivileges=", "CapabilityBoundingSet=~CAP_SYS_ADMIN",
          "RestrictAddressFamilies=~AF_PACKET", "SystemCallFilter=~@privileged", "ProtectSystem="})
      EXPECT_NE(r.out.find(std::string("✓ ") + setting), std::string::npos)
          << c.name << ": " << setting;
  }
}

// sonded@NAME differs from sonded only in what makes it an instance: its
// name, its settings file and its socket's directory.
TEST(Packaging, TemplateKeepsTheServicesSandbox) {
  std::vector<std::string> plain = serviceLines(slurp(kPackaging + "sonded.service"));
  std::vector<std::string> instance = serviceLines(slurp(kPackaging + "sonded@.service"));
  const std::set<std::string> plainOnly = {"Environment=SONDE_BUS=unix:/run/sonde/sonde.sock",
                                           "EnvironmentFile=-/etc/sonde/sonded.env",
                                           "RuntimeDirectory=sonde"};
  const std::set<std::string> instanceOnly = {
      "Environment=SONDE_NAME=%i", "Environment=SONDE_BUS=unix:/run/sonde-%i/sonde.sock",
      "EnvironmentFile=-/etc/sonde/%i.env", "RuntimeDirectory=sonde-%i"};
  auto without = [](std::vector<std::string> lines, const std::set<std::string>& only) {
    for (const std::string& line : only)
      EXPECT_NE(std::find(lines.begin(), lines.end(), line), lines.end()) << line;
    std::erase_if(lines, [&](const std::string& l) { return only.count(l) > 0; });
    return lines;
  };
  EXPECT_EQ(without(plain, plainOnly), without(instance, instanceOnly));
}

// Every SONDE_ variable the units, drop-ins and settings file name is one
// the manual page describes.
TEST(Packaging, EveryVariableSetIsDocumented) {
  const std::string page = slurp(std::string(SONDE_SOURCE_DIR) + "/docs/man/sonded.8");
  const std::regex variable("SONDE_[A-Z_]+");
  int seen = 0;
  for (const char* file : {"sonded.service", "sonded@.service", "user/sonded.service",
                           "share-socket.conf", "nats-credentials.conf", "sonded.env"}) {
    const std::string text = slurp(kPackaging + file);
    for (auto it = std::sregex_iterator(text.begin(), text.end(), variable);
         it != std::sregex_iterator(); ++it, ++seen)
      EXPECT_NE(page.find(".B " + it->str() + "\n"), std::string::npos)
          << file << " sets " << it->str() << ", which sonded(8) does not describe";
  }
  EXPECT_GT(seen, 8);
}
