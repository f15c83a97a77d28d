// `sonde netbios` against a real Samba nmbd: the unit id and the whole name
// table of its node status answer, in the JSON and in the -v form. nmbd and
// the client run in network and PID namespaces of their own: nmbd ignores
// loopback interfaces, so it gets a veth pair there, and the client asks it
// at 127.0.0.1. When the namespace's first process ends, every other one in
// it is killed; that process is killed when the test process ends.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <nlohmann/json.hpp>
#include <regex>
#include <sstream>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "support/process.hpp"

using namespace std::chrono_literals;

namespace {

std::string findNmbd() {
  std::string path = getenv("PATH") ? getenv("PATH") : "";
  path += ":/usr/sbin:/sbin";
  std::istringstream dirs(path);
  for (std::string dir; std::getline(dirs, dir, ':');) {
    const std::string candidate = dir + "/nmbd";
    if (!dir.empty() && access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return "";
}

std::string slurp(const std::string& file) {
  std::ifstream in(file);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Runs in a fresh network and PID namespace, as its first process: starts
// nmbd, waits (bounded) until it answers on UDP 137, then asks it once in
// JSON and once with -v, each into files of $DIR.
const char* kScenario = R"(set -u
ip link set lo up
ip link add nb0 type veth peer name nb1
ip addr add 10.137.0.1/24 dev nb0
ip link set nb1 up
ip link set nb0 up
"$NMBD" -F --debug-stdout --no-process-group -d 1 -s "$DIR/smb.conf" >"$DIR/nmbd.log" 2>&1 &
tries=0
until "$SONDE" --no-progress -t 200ms netbios 127.0.0.1 >/dev/null 2>&1; do
  tries=$((tries + 1))
  if [ "$tries" -ge 100 ]; then echo "nmbd did not answer on UDP 137" >&2; exit 3; fi
  sleep 0.1
done
"$SONDE" --json --no-progress netbios 127.0.0.1 >"$DIR/json.out" 2>"$DIR/json.err"
echo $? >"$DIR/json.rc"
"$SONDE" -v --no-progress netbios 127.0.0.1 >"$DIR/verbose.out" 2>"$DIR/verbose.err"
echo $? >"$DIR/verbose.rc"
)";

TEST(Nmbd, NodeStatusShowsTheMacAndEveryRegisteredName) {
  const std::string nmbd = findNmbd();
  if (nmbd.empty()) GTEST_SKIP() << "nmbd is not installed (Debian package samba)";
  testkit::TempDir dir("sonde-nmbd");
  std::ofstream(dir.file("smb.conf"))
      << "[global]\n"
         "netbios name = SONDETEST\n"
         "workgroup = SONDEGRP\n"
         "interfaces = nb0\n"
         "bind interfaces only = no\n"
         "dns proxy = no\n"
         "private dir = "
      << dir.path() << "\nlock directory = " << dir.path() << "\nstate directory = " << dir.path()
      << "\ncache directory = " << dir.path() << "\npid directory = " << dir.path()
      << "\nncalrpc dir = " << dir.path() << "\nlog file = " << dir.file("log.nmbd") << "\n";
  const testkit::Env env = {
      {"NMBD", nmbd}, {"SONDE", testing_support::program("sonde")}, {"DIR", dir.path()}};
  testkit::Process scenario = testkit::Process::fork(
      [&] {
        // unshare, and with it the namespace, goes when this test does. The
        // namespace's own /proc lets a sanitizer build of sonde read its threads.
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        return testkit::exec({"unshare", "--net", "--pid", "--fork", "--mount-proc", "--kill-child",
                              "sh", "-c", kScenario},
                             env);
      },
      testkit::Output::Combined);
  const int status = scenario.wait(60s);
  if (status == -1) scenario.kill();
  const std::string log = slurp(dir.file("nmbd.log"));
  ASSERT_EQ(status, 0) << scenario.output() << "\nnmbd:\n" << log;

  // JSON: one line, the names nmbd registered, in its order, the zero unit id.
  const std::string jsonOut = slurp(dir.file("json.out"));
  EXPECT_EQ(slurp(dir.file("json.rc")), "0\n") << slurp(dir.file("json.err"));
  const auto j = nlohmann::json::parse(jsonOut, nullptr, false);
  ASSERT_TRUE(j.is_object()) << jsonOut;
  EXPECT_EQ(j["status"], "ok") << jsonOut;
  EXPECT_EQ(j["target"], "127.0.0.1") << jsonOut;
  EXPECT_EQ(j["name"], "SONDETEST") << jsonOut;
  EXPECT_EQ(j["group"], "SONDEGRP") << jsonOut;
  EXPECT_EQ(j["mac"], "00:00:00:00:00:00") << jsonOut;
  const std::vector<std::tuple<std::string, int, bool>> registered = {
      {"SONDETEST", 0x00, false}, {"SONDETEST", 0x03, false}, {"SONDETEST", 0x20, false},
      {"SONDEGRP", 0x00, true},   {"SONDEGRP", 0x1e, true},
  };
  nlohmann::json expected = nlohmann::json::array();
  for (const auto& [name, suffix, group] : registered)
    expected.push_back(
        {{"flags", group ? 0x8400 : 0x400}, {"group", group}, {"name", name}, {"suffix", suffix}});
  EXPECT_EQ(j["names"], expected) << jsonOut << "\nnmbd:\n" << log;

  // -v: the line with the unit id, then the same table.
  const std::string verbose = slurp(dir.file("verbose.out"));
  EXPECT_EQ(slurp(dir.file("verbose.rc")), "0\n") << slurp(dir.file("verbose.err"));
  const std::regex shown(
      "127\\.0\\.0\\.1 +SONDETEST +SONDEGRP +[0-9]+ ms +00:00:00:00:00:00\n"
      "  SONDETEST +<00> unique 0x400\n"
      "  SONDETEST +<03> unique 0x400\n"
      "  SONDETEST +<20> unique 0x400\n"
      "  SONDEGRP +<00> group +0x8400\n"
      "  SONDEGRP +<1e> group +0x8400\n");
  EXPECT_TRUE(std::regex_match(verbose, shown)) << verbose;
}

}  // namespace
