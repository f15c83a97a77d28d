#include "mbus/call_queue.hpp"

#include "mbus/thin_runner.hpp"

namespace mbus {

CallQueue::CallQueue(ThinRunner& loop) : loop_(loop) {
  runner_.setFunction([this] { run(); });
}

void CallQueue::push(std::function<void()> fn) {
  calls_.push_back(std::move(fn));
  runner_.schedule(loop_);
}

void CallQueue::run() {
  // Only what was queued before this round: a callback that queues more
  // cannot keep the pass going.
  ThinRunner& loop = loop_;
  for (size_t n = calls_.size(); n > 0; --n) {
    std::function<void()> fn = std::move(calls_.front());
    calls_.pop_front();
    fn();
    // The callback may have destroyed this queue with its owner: then the
    // rest went with it, and nothing of it may be touched.
    if (!loop.runningCallAlive()) return;
  }
}

}  // namespace mbus
