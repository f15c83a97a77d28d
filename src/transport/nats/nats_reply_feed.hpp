#pragma once
// Replies from libnats' delivery thread to the loop, in batches. A message
// handed over alone costs a wake-up of the loop and, when destroyed, one of
// libnats' collector thread; on a busy sweep those switches cost more than
// the replies themselves. Here the delivery thread queues each message and
// wakes the loop only when the queue was empty; the loop takes the whole
// queue, hands each message on, then destroys them all together.
#include <nats/nats.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "mbus/post_box.hpp"
#include "mbus/thin_runner.hpp"

namespace transport {

class ReplyFeed : public std::enable_shared_from_this<ReplyFeed> {
 public:
  // Called on the loop thread for each message, while the target lives.
  using TakeFn = std::function<void(void* target, natsMsg* m)>;

  // The pointer to hand to libnats as the subscription's closure; targetId
  // names the receiver (a LoopTarget).
  static void* make(mbus::ThinRunner& loop, uint64_t targetId, TakeFn take);
  // From the subscription's last callback (or when it never started).
  static void release(void* closure);
  // Any thread: queues m; the feed owns it from now on.
  static void push(void* closure, natsMsg* m);

  // Messages never taken (the loop was gone) are destroyed here.
  ~ReplyFeed();

 private:
  ReplyFeed(std::shared_ptr<mbus::PostBox> box, uint64_t targetId, TakeFn take)
      : box_(std::move(box)), targetId_(targetId), take_(std::move(take)) {}
  void add(natsMsg* m);
  void drain();

  std::shared_ptr<mbus::PostBox> box_;
  uint64_t targetId_;
  TakeFn take_;
  std::mutex mu_;
  std::vector<natsMsg*> queued_;  // under mu_
  std::vector<natsMsg*> batch_;   // loop thread
};

}  // namespace transport
