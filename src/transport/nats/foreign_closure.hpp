#pragma once
// Lifetime idioms for what a library reports from its own threads (libnats:
// connection events, replies) to an object that lives on the loop. Such a
// thread may call long after the object is gone, and must never touch the
// object itself.
//
// Weak reference: the object holds a LoopAnchor, and what the library's
// side keeps is a LoopRef: the loop's post box, the object's address and a
// weak reference to the anchor. Any thread may post through a LoopRef; the
// work runs on the loop thread, where the object lives and dies, and only
// if the object still exists then. On the loop thread the same weak
// reference also tells an object whether a callback it made destroyed it.
//
// Id registry (ForeignIds): for a library that may still call after what
// should be its last call, so that no memory handed to it can ever be freed
// safely. libnats does: a connection's error handler can run after its
// closed event (a drain reports its errors after a close). The closure
// handed to it is then an id, never dereferenced, that names a LoopRef in a
// table; once the id is removed a late call finds nothing and is dropped.
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <utility>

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

template <typename T>
class ForeignIds {
 public:
  // The closure to hand to the library for ref's object.
  static void* add(LoopRef<T> ref) {
    std::lock_guard lock(mu_);
    refs_.emplace(++last_, std::move(ref));
    return reinterpret_cast<void*>(uintptr_t(last_));
  }
  // Any thread: posts fn for the object closure names, if the id is still
  // there (and then runs it only if the object still exists).
  static void post(void* closure, std::function<void(T&)> fn) {
    std::unique_lock lock(mu_);
    auto it = refs_.find(uintptr_t(closure));
    if (it == refs_.end()) return;
    const LoopRef<T> ref = it->second;
    lock.unlock();
    ref.post(std::move(fn));
  }
  // Any thread: the id names nothing from now on.
  static void remove(void* closure) {
    std::lock_guard lock(mu_);
    refs_.erase(uintptr_t(closure));
  }

 private:
  // Taken by the library's threads, briefly: a lookup, an insert or an
  // erase.
  static inline std::mutex mu_;
  static inline std::unordered_map<uint64_t, LoopRef<T>> refs_;
  static inline uint64_t last_ = 0;  // ids are never used twice
};

}  // namespace transport
