// The lists people read beside the code are held to it: every error code
// defined anywhere is in docs/operating.md's table (and the table names no
// other), every environment variable the code reads is in the programs'
// list (install_test holds the man pages to that list).
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>

#include "cli/targets.hpp"
#include "mbus/reserved.hpp"
#include "service/environment.hpp"
#include "transport/client.hpp"

namespace {

std::string slurp(const std::filesystem::path& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Every match of pattern's first group in the sources under src/, with the
// file it is in.
std::map<std::string, std::string> inSources(const std::regex& pattern, int group = 1) {
  std::map<std::string, std::string> found;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(SONDE_SOURCE_DIR "/src")) {
    const std::string ext = entry.path().extension();
    if (ext != ".cpp" && ext != ".hpp") continue;
    const std::string text = slurp(entry.path());
    for (std::sregex_iterator m(text.begin(), text.end(), pattern), end; m != end; ++m)
      found.emplace((*m)[group], entry.path().filename());
  }
  return found;
}

TEST(CodeDocs, EveryErrorCodeIsInTheOperatingGuide) {
  // Definitions, wherever they are: "constexpr uint32_t ERR_BUSY = 0xff0007;".
  const auto defined =
      inSources(std::regex(R"(constexpr uint32_t (ERR_\w+) = (0x[0-9a-fA-F]+);)"), 2);
  ASSERT_FALSE(defined.empty());
  // The ones we know of are among them: the scan does not miss a spelling.
  for (uint32_t code : {mbus::ERR_TIMEOUT, mbus::ERR_UNKNOWN_COMMAND, mbus::ERR_BUSY,
                        transport::ERR_BUS_LOST, cli::ERR_UNRESOLVED}) {
    std::ostringstream hex;
    hex << "0x" << std::hex << code;
    EXPECT_TRUE(defined.count(hex.str())) << hex.str();
  }
  std::set<std::string> documented;
  const std::regex row(R"(^\| (0x[0-9a-f]+) \| `[^`]+`)");
  std::istringstream guide(slurp(SONDE_SOURCE_DIR "/docs/operating.md"));
  for (std::string line; std::getline(guide, line);) {
    std::smatch m;
    if (std::regex_search(line, m, row)) {
      EXPECT_TRUE(documented.insert(m[1]).second) << line;
    }
  }
  for (const auto& [code, file] : defined)
    EXPECT_TRUE(documented.count(code)) << code << " (" << file << ") not in docs/operating.md";
  for (const std::string& code : documented)
    EXPECT_TRUE(defined.count(code)) << code << " in docs/operating.md is defined nowhere";
}

TEST(CodeDocs, EveryVariableTheCodeReadsIsListed) {
  const auto read = inSources(std::regex("getenv\\(\"(\\w+)\"\\)"));
  ASSERT_FALSE(read.empty());
  std::set<std::string> listed;
  for (const EnvironmentVariable& v : environmentVariables()) {
    EXPECT_TRUE(listed.insert(v.name).second) << v.name << " listed twice";
    EXPECT_NE(v.readers, 0u) << v.name;
  }
  for (const auto& [name, file] : read)
    EXPECT_TRUE(listed.count(name)) << name << " (read in " << file << ") is not listed";
  for (const std::string& name : listed)
    EXPECT_TRUE(read.count(name)) << name << " is read nowhere";
}

}  // namespace
