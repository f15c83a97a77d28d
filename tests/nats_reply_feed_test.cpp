// Replies handed from libnats' delivery thread to the loop: each taken once,
// in order, on the loop thread, only while its receiver lives; every message
// is destroyed whether it was taken or not (under ASan a message left over
// fails the case as a leak, one reached after its receiver went as a
// use-after-free).
#include "transport/nats/nats_reply_feed.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "mbus/thin_runner.hpp"
#include "transport/nats/foreign_closure.hpp"

using mbus::ThinRunner;
using transport::LoopTarget;
using transport::ReplyFeed;

namespace {

natsMsg* makeMsg(int n) {
  // Messages go to libnats' collector when destroyed: the library must run.
  static const natsStatus opened = nats_Open(-1);
  EXPECT_EQ(opened, NATS_OK);
  natsMsg* m = nullptr;
  const std::string subject = "_INBOX.test." + std::to_string(n);
  EXPECT_EQ(natsMsg_Create(&m, subject.c_str(), nullptr, "x", 1), NATS_OK);
  return m;
}

struct Receiver {
  LoopTarget target{this};
  std::vector<std::string> taken;
  std::thread::id thread;
  bool endOnTake = false;  // the handler ends its receiver, as a reply's may
};

void* feedFor(ThinRunner& loop, Receiver& r) {
  return ReplyFeed::make(loop, r.target.id(), [](void* target, natsMsg* m) {
    auto& self = *static_cast<Receiver*>(target);
    self.taken.push_back(natsMsg_GetSubject(m));
    self.thread = std::this_thread::get_id();
    if (self.endOnTake) delete &self;
  });
}

TEST(ReplyFeed, MessagesFromAnotherThreadAreTakenOnceInOrderOnTheLoop) {
  ThinRunner loop;
  Receiver r;
  void* feed = feedFor(loop, r);
  constexpr int kCount = 2000;
  // Pushed while the loop drains, so some arrive between a drain's take and
  // the next post.
  std::thread sender([feed] {
    for (int i = 0; i < kCount; ++i) ReplyFeed::push(feed, makeMsg(i));
  });
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (r.taken.size() < kCount && std::chrono::steady_clock::now() < deadline) loop.runOnce(10);
  sender.join();
  loop.runOnce(0);
  ASSERT_EQ(r.taken.size(), size_t{kCount});
  for (int i = 0; i < kCount; ++i) EXPECT_EQ(r.taken[i], "_INBOX.test." + std::to_string(i));
  EXPECT_EQ(r.thread, std::this_thread::get_id());
  ReplyFeed::release(feed);
}

TEST(ReplyFeed, AReceiverGoneBeforeTheDrainTakesNothing) {
  ThinRunner loop;
  auto r = std::make_unique<Receiver>();
  void* feed = feedFor(loop, *r);
  for (int i = 0; i < 3; ++i) ReplyFeed::push(feed, makeMsg(i));
  r.reset();
  loop.runOnce(0);
  // Later ones too: the drain is posted again, finds nobody, frees them.
  ReplyFeed::push(feed, makeMsg(3));
  loop.runOnce(0);
  ReplyFeed::release(feed);
}

TEST(ReplyFeed, AReceiverEndedByOneReplyGetsNoMoreOfTheBatch) {
  ThinRunner loop;
  auto* r = new Receiver;
  r->endOnTake = true;
  void* feed = feedFor(loop, *r);
  for (int i = 0; i < 3; ++i) ReplyFeed::push(feed, makeMsg(i));
  // One drain: the first message ends the receiver, the others find nobody.
  loop.runOnce(0);
  ReplyFeed::release(feed);
}

TEST(ReplyFeed, MessagesNeverDrainedGoWithTheFeed) {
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
  ReplyFeed::release(feed);
}

}  // namespace
