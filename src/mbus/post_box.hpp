#pragma once
// The one way onto the loop from another thread. post() may be called from
// any thread; the function runs on the loop thread, in posting order, after
// the loop wakes through its eventfd. Posts made once the loop is gone are
// dropped.
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

namespace mbus {

class PostBox {
 public:
  // False when the loop is gone and fn was dropped.
  bool post(std::function<void()> fn);

 private:
  friend class ThinRunner;
  explicit PostBox(int eventFd) : fd_(eventFd) {}
  // Loop thread: takes what was posted.
  std::vector<std::function<void()>> take();
  void close();

  std::mutex mu_;
  int fd_;
  bool woken_ = false;
  std::vector<std::function<void()>> queue_;
};

}  // namespace mbus
