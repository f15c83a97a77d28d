#include "net/datagram_batch.hpp"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "mbus/thin_runner.hpp"
#include "support/loopback.hpp"

namespace {

// "d0", "d1", ...: appended, as "d" + std::to_string(i) makes GCC 12 at -O3
// warn (-Wrestrict) about an overlap that cannot happen.
std::string numbered(int i) {
  std::string s = "d";
  s += std::to_string(i);
  return s;
}

struct Failure {
  const void* owner;
  uint32_t tag;
  int error;
};

// A batch on a fresh loop, sending through a real socket to a real sink.
class DatagramBatchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    socket->open();
    socket->bindAny();
    batch.setSocket(socket);
  }
  void TearDown() override { ::close(sink); }

  // Everything waiting in the sink now, without blocking.
  std::vector<std::string> drainSink() {
    std::vector<std::string> got;
    char buf[2048];
    for (;;) {
      const ssize_t n = ::recv(sink, buf, sizeof buf, MSG_DONTWAIT);
      if (n < 0) return got;
      got.emplace_back(buf, static_cast<size_t>(n));
    }
  }

  mbus::ThinRunner loop;
  support::Ref<UdpSocket> socket{new UdpSocket(loop)};
  std::vector<Failure> failures;
  DatagramBatch batch{loop, [this](const void* owner, uint32_t tag, int error) {
                        failures.push_back({owner, tag, error});
                      }};
  const uint32_t sinkAddress = testing_support::uniqueLoopback();
  const int sink = testing_support::boundUdpSocket(sinkAddress, 0);
  const uint16_t sinkPort = testing_support::localPort(sink);
};

TEST_F(DatagramBatchTest, QueuedDatagramsLeaveAtTheEndOfThePassInOrder) {
  for (int i = 0; i < 10; ++i) {
    const std::string bytes = numbered(i);
    batch.queue(sinkAddress, sinkPort, bytes.data(), bytes.size());
  }
  // Loopback delivers at once: nothing there means nothing was sent yet.
  EXPECT_TRUE(drainSink().empty());
  EXPECT_EQ(batch.queued(), 10u);
  loop.runOnce(0);
  EXPECT_EQ(batch.queued(), 0u);
  const auto got = drainSink();
  ASSERT_EQ(got.size(), 10u);
  for (int i = 0; i < 10; ++i) EXPECT_EQ(got[i], numbered(i));
  EXPECT_TRUE(failures.empty());
}

TEST_F(DatagramBatchTest, AFullBatchLeavesAtOnceAndTheRestWithThePass) {
  for (size_t i = 0; i <= DatagramBatch::kCapacity; ++i) batch.queue(sinkAddress, sinkPort, "x", 1);
  EXPECT_EQ(drainSink().size(), DatagramBatch::kCapacity);
  EXPECT_EQ(batch.queued(), 1u);
  loop.runOnce(0);
  EXPECT_EQ(drainSink().size(), 1u);
}

// sendmmsg stops at a refused datagram; that one alone fails and those after
// it still leave. A broadcast without SO_BROADCAST is refused (EACCES), and a
// datagram to port 0 too (EINVAL).
TEST_F(DatagramBatchTest, ARefusedDatagramFailsAloneWithItsOwnerTagAndErrno) {
  int owners[2];
  batch.queue(sinkAddress, sinkPort, "first", 5);
  batch.queue(htonl(INADDR_BROADCAST), 137, "b", 1, &owners[0], 7);
  batch.queue(sinkAddress, sinkPort, "middle", 6);
  batch.queue(sinkAddress, 0, "p", 1, &owners[1], 8);
  batch.queue(sinkAddress, sinkPort, "last", 4);
  batch.flush();
  EXPECT_EQ(drainSink(), (std::vector<std::string>{"first", "middle", "last"}));
  ASSERT_EQ(failures.size(), 2u);
  EXPECT_EQ(failures[0].owner, &owners[0]);
  EXPECT_EQ(failures[0].tag, 7u);
  EXPECT_EQ(failures[0].error, EACCES);
  EXPECT_EQ(failures[1].owner, &owners[1]);
  EXPECT_EQ(failures[1].tag, 8u);
  EXPECT_EQ(failures[1].error, EINVAL);
}

TEST_F(DatagramBatchTest, AClosedSocketFailsEveryDatagramWithBadDescriptor) {
  batch.queue(sinkAddress, sinkPort, "a", 1, nullptr, 1);
  batch.queue(sinkAddress, sinkPort, "b", 1, nullptr, 2);
  socket->close();
  loop.runOnce(0);
  ASSERT_EQ(failures.size(), 2u);
  EXPECT_EQ(failures[0].error, EBADF);
  EXPECT_EQ(failures[1].tag, 2u);
  EXPECT_TRUE(drainSink().empty());
}

// A failure handler may queue again (a failure reply that leads to another
// command): that datagram waits for the next flush; nothing is lost or sent
// twice.
TEST_F(DatagramBatchTest, AFailureHandlerMayQueueAgain) {
  DatagramBatch* self = nullptr;
  DatagramBatch retrying{
      loop, [&](const void*, uint32_t, int) { self->queue(sinkAddress, sinkPort, "again", 5); }};
  self = &retrying;
  retrying.setSocket(socket);
  int owner;
  retrying.queue(sinkAddress, 0, "p", 1, &owner, 1);
  retrying.queue(sinkAddress, sinkPort, "ok", 2);
  retrying.flush();
  EXPECT_EQ(drainSink(), (std::vector<std::string>{"ok"}));
  EXPECT_EQ(retrying.queued(), 1u);
  loop.runOnce(0);
  EXPECT_EQ(drainSink(), (std::vector<std::string>{"again"}));
}

}  // namespace
