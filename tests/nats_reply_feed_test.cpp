// Replies handed from libnats' delivery thread to the loop: each taken once,
// in order, on the loop thread, only while its receiver lives; every message
// is destroyed whether it was taken or not. A log this test owns records
// each take and each destruction, so a message taken after its receiver
// went, or never freed, fails the release build too.
#include "transport/nats/nats_reply_feed.hpp"

#include <dlfcn.h>
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "mbus/thin_runner.hpp"
#include "transport/nats/foreign_closure.hpp"

using mbus::ThinRunner;
using transport::LoopAnchor;
using transport::ReplyFeed;

namespace {

// "take <subject>" and "free <subject>", in the order they happened.
std::mutex logMu;
std::vector<std::string> eventLog;

void record(std::string event) {
  std::lock_guard lock(logMu);
  eventLog.push_back(std::move(event));
}

std::vector<std::string> takeLog() {
  std::lock_guard lock(logMu);
  return std::exchange(eventLog, {});
}

}  // namespace

// Every natsMsg_Destroy of this program comes here first (the feed's
// included): the log sees each message freed, then libnats frees it.
extern "C" void natsMsg_Destroy(natsMsg* m) {
  static const auto real = reinterpret_cast<void (*)(natsMsg*)>(dlsym(RTLD_NEXT, __func__));
  if (m) record(std::string("free ") + natsMsg_GetSubject(m));
  real(m);
}

namespace {

natsMsg* makeMsg(int n) {
  // Messages go to libnats' collector when destroyed: the library must run.
  static const natsStatus opened = nats_Open(-1);
  EXPECT_EQ(opened, NATS_OK);
  natsMsg* m = nullptr;
  const std::string subject = std::to_string(n);
  EXPECT_EQ(natsMsg_Create(&m, subject.c_str(), nullptr, "x", 1), NATS_OK);
  return m;
}

struct Receiver {
  LoopAnchor anchor;
  std::thread::id thread;
  bool endOnTake = false;  // the handler ends its receiver, as a reply's may
};

void* feedFor(ThinRunner& loop, Receiver& r) {
  return ReplyFeed::make(loop, r.anchor.watch(), [&r](natsMsg* m) {
    record(std::string("take ") + natsMsg_GetSubject(m));
    r.thread = std::this_thread::get_id();
    if (r.endOnTake) delete &r;
  });
}

class ReplyFeedTest : public ::testing::Test {
 protected:
  void SetUp() override { takeLog(); }
};

TEST_F(ReplyFeedTest, MessagesFromAnotherThreadAreTakenOnceInOrderOnTheLoop) {
  ThinRunner loop;
  Receiver r;
  void* feed = feedFor(loop, r);
  constexpr int kCount = 2000;
  // Pushed while the loop drains, so some arrive between a drain's take and
  // the next post.
  std::thread sender([feed] {
    for (int i = 0; i < kCount; ++i) ReplyFeed::push(feed, makeMsg(i));
  });
  std::vector<std::string> taken, freed;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (freed.size() < kCount && std::chrono::steady_clock::now() < deadline) {
    loop.runOnce(10);
    for (std::string& e : takeLog()) (e.rfind("take ", 0) == 0 ? taken : freed).push_back(e);
  }
  sender.join();
  ASSERT_EQ(taken.size(), size_t{kCount});
  ASSERT_EQ(freed.size(), size_t{kCount});
  for (int i = 0; i < kCount; ++i) EXPECT_EQ(taken[i], "take " + std::to_string(i));
  EXPECT_EQ(r.thread, std::this_thread::get_id());
  ReplyFeed::release(feed);
  EXPECT_TRUE(takeLog().empty());
}

TEST_F(ReplyFeedTest, AReceiverGoneBeforeTheDrainTakesNothing) {
  ThinRunner loop;
  auto r = std::make_unique<Receiver>();
  void* feed = feedFor(loop, *r);
  for (int i = 0; i < 3; ++i) ReplyFeed::push(feed, makeMsg(i));
  r.reset();
  loop.runOnce(0);
  EXPECT_EQ(takeLog(), (std::vector<std::string>{"free 0", "free 1", "free 2"}));
  // Later ones too: the drain is posted again, finds nobody, frees them.
  ReplyFeed::push(feed, makeMsg(3));
  loop.runOnce(0);
  EXPECT_EQ(takeLog(), std::vector<std::string>{"free 3"});
  ReplyFeed::release(feed);
}

TEST_F(ReplyFeedTest, AReceiverEndedByOneReplyGetsNoMoreOfTheBatch) {
  ThinRunner loop;
  auto* r = new Receiver;
  r->endOnTake = true;
  void* feed = feedFor(loop, *r);
  for (int i = 0; i < 3; ++i) ReplyFeed::push(feed, makeMsg(i));
  // One drain: the first message ends the receiver, the others find nobody.
  loop.runOnce(0);
  EXPECT_EQ(takeLog(), (std::vector<std::string>{"take 0", "free 0", "free 1", "free 2"}));
  ReplyFeed::release(feed);
}

TEST_F(ReplyFeedTest, MessagesNeverDrainedGoWithTheFeed) {
  void* feed = nullptr;
  {
    ThinRunner loop;
    Receiver r;
    feed = feedFor(loop, r);
    ReplyFeed::push(feed, makeMsg(0));
    ReplyFeed::push(feed, makeMsg(1));
  }
  // The loop is gone with its drain unrun: these wait for the release.
  ReplyFeed::push(feed, makeMsg(2));
  EXPECT_TRUE(takeLog().empty());
  ReplyFeed::release(feed);
  EXPECT_EQ(takeLog(), (std::vector<std::string>{"free 0", "free 1", "free 2"}));
}

}  // namespace
