#include "transport/nats/nats_reply_feed.hpp"

namespace transport {

namespace {
using Holder = std::shared_ptr<ReplyFeed>;
}  // namespace

void* ReplyFeed::make(mbus::ThinRunner& loop, std::weak_ptr<void> alive, TakeFn take) {
  return new Holder(new ReplyFeed(loop.postBox(), std::move(alive), std::move(take)));
}

void ReplyFeed::release(void* closure) {
  // A drain still posted keeps the feed alive until it ran or was dropped.
  delete static_cast<Holder*>(closure);
}

void ReplyFeed::push(void* closure, natsMsg* m) {
  (*static_cast<Holder*>(closure))->add(m);
}

ReplyFeed::~ReplyFeed() {
  for (natsMsg* m : queued_) natsMsg_Destroy(m);
}

void ReplyFeed::add(natsMsg* m) {
  bool first;
  {
    std::lock_guard lock(mu_);
    first = queued_.empty();
    queued_.push_back(m);
  }
  // Once the loop is gone the post is dropped, and what is queued stays
  // for the destructor.
  if (first) box_->post([self = shared_from_this()] { self->drain(); });
}

void ReplyFeed::drain() {
  {
    std::lock_guard lock(mu_);
    batch_.swap(queued_);
  }
  for (natsMsg* m : batch_) {
    // Found again for each: a reply's handler may end the receiver.
    if (!alive_.expired()) take_(m);
  }
  for (natsMsg* m : batch_) natsMsg_Destroy(m);
  batch_.clear();
}

}  // namespace transport
