#pragma once
// Replies from libnats' delivery thread to the loop, in batches. A message
// handed over alone costs a wake-up of the loop and, when destroyed, one of
// libnats' collector thread; on a busy sweep those switches cost more than
// the replies themselves. Here the delivery thread queues each message and
// wakes the loop only when the queue was empty; the loop takes the whole
// queue, hands each message on, then destroys them all together.
#include <nats/nats.h>

#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "mbus/post_box.hpp"
#include "mbus/thin_runner.hpp"

namespace transport {

class ReplyFeed : public std::enable_shared_from_this<ReplyFeed> {
 public:
  // Called on the loop thread for each message, while the receiver lives.
  using TakeFn = std::function<void(natsMsg* m)>;

  // The pointer to hand to libnats as the subscription's closure; alive
  // watches the receiver (see foreign_closure.hpp).
  static void* make(mbus::ThinRunner& loop, std::weak_ptr<void> alive, TakeFn take);
  // From the subscription's last callback (or when it never started).
  static void release(void* closure);
  // Any thread: queues m; the feed owns it from now on.
  static void push(void* closure, natsMsg* m);

  // Messages never taken (the loop was gone) are destroyed here.
  ~ReplyFeed();

 private:
  ReplyFeed(std::shared_ptr<mbus::PostBox> box, std::weak_ptr<void> alive, TakeFn take)
      : box_(std::move(box)), alive_(std::move(alive)), take_(std::move(take)) {}
  void add(natsMsg* m);
  void drain();

  std::shared_ptr<mbus::PostBox> box_;
  std::weak_ptr<void> alive_;
  TakeFn take_;
  std::mutex mu_;
  std::vector<natsMsg*> queued_;  // under mu_
  std::vector<natsMsg*> batch_;   // loop thread
};

}  // namespace transport
