#pragma once
// Callbacks an object owes its callers, made from the loop at the end of the
// pass in the order they were queued, never inside the call that started the
// work (a send that fails at once, a reply known at once). Held by the
// object: destroying it drops the calls not yet made, also from inside one
// of them, so a caller may destroy the object from its own callback.
#include <cstddef>
#include <deque>
#include <functional>

#include "mbus/deferred_call.hpp"

namespace mbus {

class ThinRunner;

class CallQueue {
 public:
  explicit CallQueue(ThinRunner& loop);
  CallQueue(const CallQueue&) = delete;
  CallQueue& operator=(const CallQueue&) = delete;

  // Queues fn. Calls queued while the queue is being run are made in a
  // later round, after the ones before them.
  void push(std::function<void()> fn);
  // Calls not yet made.
  size_t size() const { return calls_.size(); }

 private:
  void run();

  ThinRunner& loop_;
  std::deque<std::function<void()>> calls_;
  DeferredCall runner_;
};

}  // namespace mbus
