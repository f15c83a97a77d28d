#pragma once
// Lifetime idiom for what a library reports from its own threads (libnats:
// connection events, replies) to an object that lives on the loop.
//
// Such a thread may call long after the object is gone (libnats reports a
// connection closed after natsConnection_Destroy returned), and must never
// touch the object itself. So the object holds a LoopAnchor, and the
// library's side keeps a LoopRef: the loop's post box, the object's address
// and a weak reference to the anchor. Any thread may post through a LoopRef;
// the work runs on the loop thread, where the object lives and dies, and
// only if the object still exists then. On the loop thread the same weak
// reference also tells an object whether a callback it made destroyed it.
#include <functional>
#include <memory>

#include "mbus/post_box.hpp"
#include "mbus/thin_runner.hpp"

namespace transport {

class LoopAnchor {
 public:
  LoopAnchor() = default;
  LoopAnchor(const LoopAnchor&) = delete;
  LoopAnchor& operator=(const LoopAnchor&) = delete;

  // Expires when the anchor (its object) is destroyed. Copied on any
  // thread; looked at on the loop thread only.
  std::weak_ptr<void> watch() const { return alive_; }

 private:
  std::shared_ptr<void> alive_ = std::make_shared<char>();
};

template <typename T>
class LoopRef {
 public:
  LoopRef(mbus::ThinRunner& loop, T& object, const LoopAnchor& anchor)
      : box_(loop.postBox()), object_(&object), alive_(anchor.watch()) {}

  // Loop thread: the object, or null once it is gone.
  T* get() const { return alive_.expired() ? nullptr : object_; }

  // Any thread: runs fn on the loop thread with the object, if it still
  // exists then. Dropped, fn unrun, when the loop is gone.
  void post(std::function<void(T&)> fn) const {
    box_->post([ref = *this, fn = std::move(fn)] {
      if (T* object = ref.get()) fn(*object);
    });
  }

 private:
  std::shared_ptr<mbus::PostBox> box_;
  T* object_;
  std::weak_ptr<void> alive_;
};

}  // namespace transport
