// The sonde command line on a NATS bus with two sonded instances, as the
// README's "Running many instances" shows it (on a spare port here; the
// README test runs the block itself).
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>
#include <thread>

#include "testkit/nats_server.hpp"
#include "testkit/process.hpp"
#include "testkit/wait.hpp"

using testkit::Process;
using namespace std::chrono_literals;

namespace {

const std::string kBin = SONDE_BIN_DIR;

// The instance by name answers: its subscriptions are in.
bool waitServing(const std::string& url, const std::string& name) {
  return testkit::waitServing(url + "?instance=" + name);
}

// Targets of JSON Lines output, each with how often it appeared.
std::map<std::string, int> targetsOf(const std::string& out, size_t& lines) {
  std::map<std::string, int> seen;
  std::istringstream in(out);
  std::string line;
  lines = 0;
  while (std::getline(in, line)) {
    auto j = nlohmann::json::parse(line, nullptr, false);
    if (j.is_discarded() || !j.contains("target")) continue;
    ++lines;
    ++seen[j["target"].get<std::string>()];
  }
  return seen;
}

class ManyInstances : public ::testing::Test {
 protected:
  void SetUp() override {
    // README: nats-server -a 127.83.0.1 -p 4222 (a spare port here, plus the
    // monitoring port the test reads).
    ASSERT_GT(server.port(), 0);
    bus = server.url();
    // README: SONDE_BUS=nats://127.83.0.1:4222 SONDE_NAME=one sonded &  (and "two")
    for (const std::string& name : {one, two})
      services.push_back(
          Process::spawn({kBin + "/sonded"}, {{"SONDE_BUS", bus}, {"SONDE_NAME", name}}));
    ASSERT_TRUE(waitServing(bus, one)) << services[0].output();
    ASSERT_TRUE(waitServing(bus, two)) << services[1].output();
  }

  std::map<std::string, long> work() { return server.deliveredByName(); }

  testkit::NatsServer server;
  std::string bus;
  const std::string one = "one" + std::to_string(getpid());
  const std::string two = "two" + std::to_string(getpid());
  std::vector<Process> services;
};

TEST_F(ManyInstances, CallAnUnknownCommand) {
  auto sonde = Process::spawn({kBin + "/sonde", "--bus", bus, "call", "0xff0007=99"});
  EXPECT_EQ(sonde.wait(20s), 1);
  EXPECT_NE(sonde.output().find("unknown command"), std::string::npos) << sonde.output();
}

TEST_F(ManyInstances, ReadmeSweepIsSharedAndEveryAddressAnswered) {
  const auto before = work();
  // README: sonde --bus nats://127.83.0.1:4222 --timeout 1s -a netbios 127.84.0.0/20
  // (-a: a line for every reply, not only for the hosts that answered).
  auto sonde = Process::spawn(
      {kBin + "/sonde", "--bus", bus, "--timeout", "1s", "-a", "netbios", "127.1.0.0/20"});
  ASSERT_NE(sonde.wait(60s), -1);
  // One human-readable line per address, the address first, and the
  // summary (on standard error, kept in the same file here).
  std::map<std::string, int> seen;
  size_t lines = 0;
  std::istringstream in(sonde.output());
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("127.1.", 0) != 0) continue;
    ++lines;
    ++seen[line.substr(0, line.find(' '))];
  }
  EXPECT_NE(sonde.output().find("4096 targets: "), std::string::npos) << sonde.output();
  EXPECT_EQ(lines, 4096u);
  EXPECT_EQ(seen.size(), 4096u);
  EXPECT_EQ(seen.count("127.1.0.0"), 1u);
  EXPECT_EQ(seen.count("127.1.15.255"), 1u);
  for (auto& [target, n] : seen) EXPECT_EQ(n, 1) << target;
  const auto after = work();
  const long a = after.at("sonded " + one) - before.at("sonded " + one);
  const long b = after.at("sonded " + two) - before.at("sonded " + two);
  EXPECT_GT(a, 0);
  EXPECT_GT(b, 0);
  EXPECT_EQ(a + b, 4096);
}

TEST_F(ManyInstances, BrokerRestartMidSweepLosesNoInstance) {
  // Probes of closed loopback ports fail fast, so the sweep is still running
  // when the broker goes.
  auto sonde = Process::spawn(
      {kBin + "/sonde", "--bus", bus, "--json", "--concurrency", "64", "tcp", "127.1.0.0/16:9"});
  ASSERT_TRUE(sonde.waitForOutput("127.1.19.", 30s)) << sonde.output().substr(0, 2000);
  ASSERT_TRUE(sonde.running()) << "the sweep ended before the broker restart";
  server.kill();
  std::this_thread::sleep_for(std::chrono::milliseconds(1000));
  ASSERT_TRUE(server.start());
  EXPECT_EQ(sonde.wait(90s), 1);
  size_t lines = 0;
  const auto seen = targetsOf(sonde.output(), lines);
  // Every address is reported once: probed, or failed with the lost bus.
  EXPECT_EQ(lines, 65536u);
  EXPECT_EQ(seen.size(), 65536u);
  EXPECT_NE(sonde.output().find("bus connection lost"), std::string::npos);
  for (auto& s : services) EXPECT_TRUE(s.running()) << s.output();
  EXPECT_TRUE(waitServing(bus, one));
  EXPECT_TRUE(waitServing(bus, two));
  // Probes after the restart were answered again.
  EXPECT_NE(sonde.output().rfind("Connection refused"), std::string::npos);
  const std::string out = sonde.output();
  EXPECT_GT(out.rfind("Connection refused"), out.find("bus connection lost"));
}

}  // namespace
