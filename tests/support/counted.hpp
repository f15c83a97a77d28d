#pragma once
// A T that counts its own destruction, for tests of when an object released
// inside its own callback is really freed.
#include <utility>

namespace testing_support {

template <typename T>
class Counted : public T {
 public:
  // args: what T is built from.
  template <typename... Args>
  explicit Counted(int& destroyed, Args&&... args)
      : T(std::forward<Args>(args)...), destroyed_(destroyed) {}
  ~Counted() override { ++destroyed_; }

 private:
  int& destroyed_;
};

}  // namespace testing_support
