#pragma once
// A T that counts its own destruction, for tests of when an object released
// inside its own callback is really freed.

namespace testing_support {

template <typename T>
class Counted : public T {
 public:
  explicit Counted(int& destroyed) : destroyed_(destroyed) {}
  ~Counted() override { ++destroyed_; }

 private:
  int& destroyed_;
};

}  // namespace testing_support
