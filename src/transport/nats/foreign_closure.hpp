#pragma once
// Callbacks a library makes from its own threads (libnats: connection events,
// subscription deliveries) to an object that lives on the loop.
//
// Two things go wrong there. The closure pointer handed to the library must
// stay valid until the library's last callback, which may come after the
// object is gone (libnats reports a connection closed after
// natsConnection_Destroy returned). And what a callback reports must reach
// the object on the loop thread, and only while the object exists.
//
// - The object holds a LoopTarget: an id that names it on the loop thread
//   while it lives (ids are never reused).
// - The closure is a ForeignClosure on the heap: the loop's PostBox and that
//   id, nothing of the object. post() from any thread runs the work on the
//   loop thread if the target still exists, and drops it otherwise. It is
//   freed by release(): from the library's final callback, or by the object
//   at once when that callback is certain never to come.
#include <cstdint>
#include <functional>
#include <memory>

#include "mbus/post_box.hpp"
#include "mbus/thin_runner.hpp"

namespace transport {

class LoopTarget {
 public:
  // Loop thread only, as is the destructor.
  explicit LoopTarget(void* object);
  ~LoopTarget();
  LoopTarget(const LoopTarget&) = delete;
  LoopTarget& operator=(const LoopTarget&) = delete;

  uint64_t id() const { return id_; }
  // Loop thread: the object registered under id, or null once it is gone.
  static void* find(uint64_t id);

 private:
  uint64_t id_;
};

template <typename T>
class ForeignClosure {
 public:
  // The pointer to hand to the library as its closure.
  static ForeignClosure* make(mbus::ThinRunner& loop, const LoopTarget& target) {
    return new ForeignClosure(loop.postBox(), target.id());
  }
  static ForeignClosure& from(void* closure) { return *static_cast<ForeignClosure*>(closure); }
  // Frees it; nothing may use the pointer afterwards.
  static void release(void* closure) { delete static_cast<ForeignClosure*>(closure); }

  // Any thread: runs fn on the loop thread with the target, if it still
  // exists then. Dropped, fn unrun, when the loop is gone.
  void post(std::function<void(T&)> fn) {
    box_->post([id = id_, fn = std::move(fn)] {
      if (void* target = LoopTarget::find(id)) fn(*static_cast<T*>(target));
    });
  }

 private:
  ForeignClosure(std::shared_ptr<mbus::PostBox> box, uint64_t id) : box_(std::move(box)), id_(id) {}
  std::shared_ptr<mbus::PostBox> box_;
  uint64_t id_;
};

}  // namespace transport
