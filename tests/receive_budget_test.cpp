// The receive budget: what one probe's kept text charges, the byte counts the
// runtime accepts for it, and many probes against a peer that floods and
// holds, in-process and through sonded.
#include "probe/receive_budget.hpp"

#include <gtest/gtest.h>
#include <signal.h>

#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "mbus/runtime_settings.hpp"
#include "probe/expect_pattern.hpp"
#include "probe/received_text.hpp"
#include "protocol/fields.hpp"
#include "support/flood_peer.hpp"
#include "support/harness.hpp"
#include "support/ip_addr.hpp"
#include "support/probe_messages.hpp"
#include "support/process.hpp"
#include "testkit/temp_dir.hpp"
#include "testkit/wait.hpp"

using testing_support::describeReply;
using testing_support::FloodPeer;
using testing_support::probeCommand;
using testing_support::program;
using testing_support::ServiceHarness;
using namespace std::chrono_literals;

namespace {

constexpr size_t kMiB = size_t{1} << 20;
// Just under one probe's own limit: each held probe keeps 1 MiB of capacity.
constexpr size_t kFlood = kMiB - 10;

TEST(ReceivedText, ChargesWhatItHoldsAndGivesItBack) {
  ReceiveBudget budget(100000);
  {
    ReceivedText text(budget);
    const std::string chunk(8192, 'a');
    ASSERT_EQ(text.append(chunk.data(), chunk.size()), ReceivedText::Append::Kept);
    ASSERT_EQ(text.append(chunk.data(), chunk.size()), ReceivedText::Append::Kept);
    EXPECT_EQ(budget.used(), text.charged());
    EXPECT_GE(text.charged(), 2 * chunk.size());
    text.clear();
    EXPECT_EQ(budget.used(), 0u);
    ASSERT_EQ(text.append(chunk.data(), chunk.size()), ReceivedText::Append::Kept);
    EXPECT_EQ(budget.used(), text.charged());
  }
  EXPECT_EQ(budget.used(), 0u);  // the destructor gave it back
}

TEST(ReceivedText, RefusesGrowthPastTheBudgetAndKeepsNothingOfIt) {
  ReceiveBudget budget(10000);
  ReceivedText first(budget), second(budget);
  const std::string chunk(6000, 'a');
  ASSERT_EQ(first.append(chunk.data(), chunk.size()), ReceivedText::Append::Kept);
  EXPECT_EQ(second.append(chunk.data(), chunk.size()), ReceivedText::Append::OverBudget);
  EXPECT_TRUE(second.empty());
  EXPECT_EQ(budget.used(), first.charged());
  EXPECT_EQ(second.refusal(ReceivedText::Append::OverBudget),
            "receive budget of 10000 bytes used up by probes in flight");
}

// One target's probes, however many, hold at most a quarter of the budget:
// a flooding peer leaves the rest for the probes of other targets.
TEST(ReceivedText, OneTargetHoldsOnlyItsShareAndOthersGoOn) {
  ReceiveBudget budget(40000);
  const std::string flood = std::string("\x7f\0\0\x01", 4), quiet("\x7f\0\0\x02", 4);
  std::vector<std::unique_ptr<ReceivedText>> probes;
  const std::string chunk(3000, 'a');
  size_t kept = 0;
  for (int i = 0; i < 10; ++i) {
    auto& t = probes.emplace_back(std::make_unique<ReceivedText>(budget));
    t->setTarget(flood);
    if (t->append(chunk.data(), chunk.size()) == ReceivedText::Append::Kept) ++kept;
  }
  EXPECT_EQ(kept, 3u);  // 3 x 3000 of a 10000 share
  EXPECT_EQ(budget.usedBy(flood), 9000u);
  EXPECT_EQ(probes.back()->refusal(ReceivedText::Append::OverBudget),
            "receive budget: this target's share of 10000 bytes used up by its probes in flight");
  ReceivedText other(budget);
  other.setTarget(quiet);
  EXPECT_EQ(other.append(chunk.data(), chunk.size()), ReceivedText::Append::Kept);
  // The whole budget spent is still told as such.
  ReceivedText untargeted(budget);
  const std::string big(budget.limit() - budget.used() + 1, 'b');
  EXPECT_EQ(untargeted.append(big.data(), big.size()), ReceivedText::Append::OverBudget);
  EXPECT_EQ(untargeted.refusal(ReceivedText::Append::OverBudget),
            "receive budget of 40000 bytes used up by probes in flight");
  probes.clear();
  EXPECT_EQ(budget.usedBy(flood), 0u);
}

TEST(ReceivedText, OneProbesLimitComesBeforeTheBudget) {
  ReceiveBudget budget(8 * kMiB);
  ReceivedText text(budget);
  const std::string big(kMaxReceived, 'a');
  ASSERT_EQ(text.append(big.data(), big.size()), ReceivedText::Append::Kept);
  EXPECT_EQ(text.append("b", 1), ReceivedText::Append::TooLarge);
  EXPECT_EQ(budget.used(), kMaxReceived);
}

struct CountCase {
  const char* text;
  uint64_t value;  // 0: refused
};

TEST(ParseByteCount, AcceptsPlainCountsAndBinaryUnits) {
  const CountCase cases[] = {
      {"1", 1},
      {"67108864", 64 * kMiB},
      {"64M", 64 * kMiB},
      {"64MiB", 64 * kMiB},
      {"512k", 512 * 1024},
      {"512K", 512 * 1024},
      {"1G", uint64_t{1} << 30},
      {"1024G", uint64_t{1} << 40},
      {"1025G", 0},
      {"0", 0},
      {"", 0},
      {"M", 0},
      {"64 M", 0},
      {"64MB", 0},
      {"64T", 0},
      {"-1", 0},
      {"99999999999999999999999999", 0},
  };
  for (const auto& c : cases) {
    std::string error;
    const auto value = mbus::parseByteCount(c.text, error);
    if (c.value) {
      EXPECT_EQ(value, c.value) << c.text << ": " << error;
    } else {
      EXPECT_FALSE(value) << c.text;
      EXPECT_NE(error.find(c.text), std::string::npos) << error;
    }
  }
}

// Restores the process's budget after a test that lowers it.
class BudgetLimit {
 public:
  explicit BudgetLimit(size_t limit) : saved_(theReceiveBudget().limit()) {
    theReceiveBudget().setLimit(limit);
  }
  ~BudgetLimit() { theReceiveBudget().setLimit(saved_); }

 private:
  size_t saved_;
};

TEST(ReceiveBudget, ManyProbesAgainstFloodingPeersEachGetOneReply) {
  BudgetLimit limit(4 * kMiB);
  // Four targets: each may hold a quarter of the budget, so between them
  // they can fill it.
  FloodPeer peers[4] = {FloodPeer(kFlood), FloodPeer(kFlood), FloodPeer(kFlood), FloodPeer(kFlood)};
  ServiceHarness h;
  const std::string overBudget = "failed: " + theReceiveBudget().exhaustedText();
  const std::string overShare = "failed: " + theReceiveBudget().targetExhaustedText();
  constexpr size_t kProbes = 20;
  // The timeout only has to outlast the floods' arrival, on a loaded host too.
  for (size_t i = 0; i < kProbes; ++i)
    h.send(probeCommand(CMD_TCP_PROBE, peers[i % 4].address(), peers[i % 4].port(),
                        {.expect1 = "y", .timeoutMs = 3000}));
  ASSERT_TRUE(h.waitReplies(kProbes, 20s));
  h.runFor(100ms);
  ASSERT_EQ(h.replies().size(), kProbes);  // exactly one each
  std::map<std::string, size_t> outcomes;
  for (const auto& r : h.replies()) ++outcomes[describeReply(r, CMD_TCP_PROBE)];
  // Four probes' worth fit; the others are refused as they grow past the
  // budget or their target's share of it.
  EXPECT_GE(outcomes[overBudget] + outcomes[overShare], kProbes - 4);
  EXPECT_EQ(outcomes["timeout"] + outcomes[overBudget] + outcomes[overShare], kProbes);
  EXPECT_EQ(theReceiveBudget().used(), 0u);

  // What the ended probes held is free again: four full ones fit now, one
  // for each target.
  for (size_t i = 0; i < 4; ++i)
    h.send(probeCommand(CMD_TCP_PROBE, peers[i].address(), peers[i].port(),
                        {.expect1 = "y", .timeoutMs = 1000}));
  ASSERT_TRUE(h.waitReplies(kProbes + 4, 20s));
  for (size_t i = kProbes; i < kProbes + 4; ++i)
    EXPECT_EQ(describeReply(h.replies()[i], CMD_TCP_PROBE), "timeout");
  EXPECT_EQ(theReceiveBudget().used(), 0u);
}

// The same through sonded, the budget set by the runtime from its environment.
TEST(ReceiveBudget, SondedTakesItsBudgetFromTheEnvironment) {
  FloodPeer peer(kFlood);
  testkit::TempDir dir;
  const std::string socket = dir.file("sonde.sock");
  auto sonded = testkit::Process::spawn(
      {program("sonded")}, {{"SONDE_BUS", "unix:" + socket}, {"SONDE_RECEIVE_BUDGET", "2M"}});
  ASSERT_TRUE(testkit::waitForUnixSocket(socket)) << sonded.output();
  const std::string target =
      support::IPAddr{peer.address()}.str() + ":" + std::to_string(peer.port());
  std::vector<std::string> argv = {
      program("sonde"), "--bus", "unix:" + socket, "--json", "-t", "5s", "tcp"};
  constexpr int kProbes = 8;
  for (int i = 0; i < kProbes; ++i) argv.push_back(target);
  argv.insert(argv.end(), {"--expect1", "y"});
  auto r = testkit::run(argv);
  EXPECT_EQ(r.exitStatus, 1) << r.err;
  int budgetFailures = 0, lines = 0;
  std::istringstream out(r.out);
  for (std::string line; std::getline(out, line); ++lines) {
    auto j = nlohmann::json::parse(line);
    if (j["status"] == "failed") {
      // One target: its quarter of the 2 MiB is what runs out.
      EXPECT_EQ(j["text"],
                "receive budget: this target's share of 524288 bytes used up by its probes in "
                "flight");
      ++budgetFailures;
    } else {
      EXPECT_EQ(j["status"], "timeout");
    }
  }
  EXPECT_EQ(lines, kProbes) << r.out;
  EXPECT_GE(budgetFailures, kProbes - 2);
  EXPECT_EQ(sonded.stop(SIGTERM), 0);
}

TEST(ReceiveBudget, SondedRefusesABadBudget) {
  testkit::TempDir dir;
  auto r = testkit::run({program("sonded")}, {{"SONDE_BUS", "unix:" + dir.file("sonde.sock")},
                                              {"SONDE_RECEIVE_BUDGET", "lots"}});
  EXPECT_EQ(r.exitStatus, 2);
  EXPECT_NE(r.err.find("SONDE_RECEIVE_BUDGET 'lots' is not a byte count"), std::string::npos)
      << r.err;
}

}  // namespace
