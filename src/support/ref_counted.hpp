#pragma once
// Intrusive reference counting for transports and patterns: the object
// carries its own use count, so a holder is one pointer and a plain pointer
// to the object can be turned back into a holder.
#include <cstdint>
#include <utility>

namespace support {

class RefCounted {
 public:
  RefCounted() = default;
  RefCounted(const RefCounted&) = delete;
  RefCounted& operator=(const RefCounted&) = delete;
  virtual ~RefCounted() = default;

  void retain() { ++useCount_; }
  // Ends the object when the last holder lets go.
  void release() {
    if (--useCount_ == 0) lastReleased();
  }
  uint32_t useCount() const { return useCount_; }

 protected:
  // Deletes the object. An object that may be released while one of its own
  // handlers runs closes here and hands itself to the loop's deleteLater.
  virtual void lastReleased() { delete this; }

 private:
  uint32_t useCount_ = 0;
};

// Holder of a RefCounted object. Overwriting or destroying it releases the
// previous object, which may delete it.
template <typename T>
class Ref {
 public:
  Ref() = default;
  explicit Ref(T* p) : p_(p) {
    if (p_) p_->retain();
  }
  Ref(const Ref& o) : Ref(o.p_) {}
  Ref(Ref&& o) noexcept : p_(std::exchange(o.p_, nullptr)) {}
  ~Ref() { reset(); }

  Ref& operator=(Ref o) noexcept {
    std::swap(p_, o.p_);
    return *this;
  }
  // Clears the holder before releasing, so a destructor that looks back at
  // the holder finds it empty.
  void reset() {
    if (T* old = std::exchange(p_, nullptr)) old->release();
  }

  T* get() const { return p_; }
  T* operator->() const { return p_; }
  T& operator*() const { return *p_; }
  explicit operator bool() const { return p_ != nullptr; }

 private:
  T* p_ = nullptr;
};

template <typename T, typename... Args>
Ref<T> makeRef(Args&&... args) {
  return Ref<T>(new T(std::forward<Args>(args)...));
}

}  // namespace support
