// The drain of a stopping service on the unix bus, on a paused clock: what
// is in flight gets its grace and then "service stopping", and a client that
// never reads holds the service no longer than the deadline. The service
// runs in this process; its client writes everything before run() and reads
// what is left in its socket once run() has returned.
#include "mbus/stop_drain.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "mbus/clock.hpp"
#include "mbus/errors.hpp"
#include "mbus/in_flight.hpp"
#include "mbus/reserved.hpp"
#include "probe/pending_request.hpp"
#include "protocol/fields.hpp"
#include "service/probe_looper.hpp"
#include "support/unix_peer.hpp"
#include "testkit/temp_dir.hpp"
#include "transport/unix/frame.hpp"
#include "transport/url/bus_url.hpp"

using mbus::message;
using mbus::string_id;
using mbus::u32_id;
using testing_support::RawUnixClient;
using namespace std::chrono_literals;

namespace {

constexpr uint32_t CMD_WAIT = 70;   // a request that ends by its own timeout
constexpr uint32_t CMD_LARGE = 71;  // answered at once with 64 KiB
constexpr uint32_t CMD_STOP = 72;   // stops the service, as a signal would

class Waiting : public PendingRequest {
 public:
  static inline int alive = 0;
  Waiting(mbus::Looper& looper, const message& msg) : PendingRequest(looper) {
    ++alive;
    request = msg;
    armTimeout();
  }
  ~Waiting() override { --alive; }
};

class DrainService : public ProbeLooper {
 public:
  void handleCmd(const message& msg, unsigned arg) override {
    switch (msg.get<u32_id>(FLD_CMD)) {
      case CMD_WAIT:
        new Waiting(*this, msg);  // owns itself
        return;
      case CMD_LARGE: {
        message reply;
        reply.insert<string_id>(FLD_NAME, std::string(64 * 1024, 'L'));
        return replyMessage(msg, std::move(reply));
      }
      case CMD_STOP:
        stoppedAt = nowMs();
        return shutdown();
      default:
        ProbeLooper::handleCmd(msg, arg);
    }
  }
  uint64_t stoppedAt = 0;
};

message command(uint32_t cmd, uint32_t seq, uint32_t timeoutMs = 0) {
  message m;
  m.insert<u32_id>(FLD_CMD, cmd);
  m.insert<u32_id>(mbus::FLD_SEQ, seq);
  if (timeoutMs) m.insert<u32_id>(FLD_TIMEOUT, timeoutMs);
  return m;
}

// "timeout", "service stopping", or what else came back.
std::string kindOf(const message& r) {
  if (r.get<u32_id>(mbus::FLD_ERR_CODE) == mbus::ERR_TIMEOUT) return "timeout";
  if (r.get<u32_id>(mbus::FLD_ERR_CODE) == mbus::ERR_SERVICE_STOPPING &&
      r.get<string_id>(mbus::FLD_ERR_TEXT) == "service stopping")
    return "service stopping";
  return "other: " + r.get<string_id>(mbus::FLD_ERR_TEXT);
}

class StopDrain : public ::testing::Test {
 protected:
  void SetUp() override {
    service.setClock(&clock);
    std::string error;
    ASSERT_TRUE(transport::joinBus(service, "unix:" + sock, error)) << error;
    client = std::make_unique<RawUnixClient>(sock);
    ASSERT_TRUE(client->connected());
  }
  void TearDown() override { EXPECT_EQ(Waiting::alive, 0); }
  // Runs the service; the milliseconds from the stop command to its end.
  uint64_t runToEnd() {
    service.run();
    return clock.nowMs() - service.stoppedAt;
  }

  mbus::ManualClock clock;  // outlives the loop
  testkit::TempDir dir;
  const std::string sock = dir.file("bus.sock");
  DrainService service;
  std::unique_ptr<RawUnixClient> client;
};

struct GraceCase {
  const char* name;
  std::vector<uint32_t> timeoutsMs;   // of the requests in flight at the stop
  uint64_t endsAfterMs;               // the drain's end, from the stop
  std::vector<std::string> expected;  // reply to each, in order of their seq
};

const GraceCase kGraceCases[] = {
    {"NothingInFlightEndsAtOnce", {}, 0, {}},
    {"AllFinishingWithinTheGraceEndsWithTheLast", {2000, 900}, 2000, {"timeout", "timeout"}},
    {"LongOnesAreCutAtTheGrace",
     {60000, 3000, 600000},
     5000,
     {"service stopping", "timeout", "service stopping"}},
};

void PrintTo(const GraceCase& c, std::ostream* os) {
  *os << c.name;
}

class StopDrainGrace : public StopDrain, public ::testing::WithParamInterface<GraceCase> {};

TEST_P(StopDrainGrace, RequestsInFlightFinishOrAreAnsweredServiceStopping) {
  const GraceCase& c = GetParam();
  std::string burst;
  for (size_t i = 0; i < c.timeoutsMs.size(); ++i)
    transport::appendFrame(command(CMD_WAIT, uint32_t(i), c.timeoutsMs[i]), burst);
  transport::appendFrame(command(CMD_STOP, 999), burst);
  ASSERT_TRUE(client->sendRaw(burst));
  const uint64_t took = runToEnd();
  // Timers run in 10 ms units, rounded up.
  EXPECT_GE(took, c.endsAfterMs);
  EXPECT_LE(took, c.endsAfterMs + 20);
  std::vector<std::string> got(c.timeoutsMs.size());
  for (size_t i = 0; i < c.timeoutsMs.size(); ++i) {
    auto r = client->read(100ms);
    ASSERT_TRUE(r) << "reply " << i;
    const uint32_t seq = r->get<u32_id>(mbus::FLD_SEQ);
    ASSERT_LT(seq, got.size());
    got[seq] = kindOf(*r);
  }
  EXPECT_EQ(got, c.expected);
  EXPECT_TRUE(client->closedByPeer(100ms));  // and nothing else
  EXPECT_FALSE(std::filesystem::exists(sock));
}

INSTANTIATE_TEST_SUITE_P(StopDrain, StopDrainGrace, ::testing::ValuesIn(kGraceCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(StopDrain, ClientThatNeverReadsHoldsTheServiceNoLongerThanTheDeadline) {
  // Far more than the socket takes, far less than the per-client bound.
  constexpr uint32_t kReplies = 60;
  std::string burst;
  for (uint32_t seq = 0; seq < kReplies; ++seq)
    transport::appendFrame(command(CMD_LARGE, seq), burst);
  transport::appendFrame(command(CMD_STOP, 999), burst);
  ASSERT_TRUE(client->sendRaw(burst));
  const uint64_t took = runToEnd();
  EXPECT_GE(took, uint64_t{mbus::kStopDeadlineUnits} * mbus::kTimerUnitMs);
  EXPECT_LE(took, uint64_t{mbus::kStopDeadlineUnits} * mbus::kTimerUnitMs + 20);
  // What the socket took before the end is there, then the end.
  uint32_t replies = 0;
  while (client->read(100ms)) ++replies;
  EXPECT_GT(replies, 0u);
  EXPECT_LT(replies, kReplies);
}

}  // namespace

namespace {

// Work in the loop's set and in its sender's: the set that ends it ends it
// the way it joined that set (cancelled, answered; or abandoned, not), and
// it leaves the other set too; work that ends by itself leaves both. Work of
// another sender is not touched.
TEST(InFlight, EndsTheWayItJoinedTheSetThatEndsItAndLeavesTheOther) {
  enum class By { Loop, Sender, Itself };
  const struct {
    By by;
    const char* ended;
  } rows[] = {{By::Loop, "cancelled"}, {By::Sender, "abandoned"}, {By::Itself, ""}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.ended);
    mbus::InFlightSet loop, sender;
    std::string ended;
    std::unique_ptr<mbus::InFlight> work, other;
    work = std::make_unique<mbus::InFlight>(loop, [&] {
      ended = "cancelled";
      work.reset();
    });
    work->joinSender(sender, [&] {
      ended = "abandoned";
      work.reset();
    });
    other = std::make_unique<mbus::InFlight>(loop, [&] { other.reset(); });
    ASSERT_EQ(loop.size(), 2u);
    ASSERT_EQ(sender.size(), 1u);
    switch (row.by) {
      case By::Loop:
        loop.cancelAll();
        break;
      case By::Sender:
        sender.cancelAll();
        break;
      case By::Itself:
        work.reset();
        break;
    }
    EXPECT_EQ(ended, row.ended);
    EXPECT_FALSE(work);
    EXPECT_TRUE(sender.empty());
    EXPECT_EQ(loop.size(), row.by == By::Loop ? 0u : 1u);
    EXPECT_EQ(other != nullptr, row.by != By::Loop);
  }
}

}  // namespace
