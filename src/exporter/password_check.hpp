#pragma once
// bcrypt checks off the loop. A check of the documented cost takes a fifth of
// a second, so one worker thread makes them, taking them from a short queue,
// and posts each verdict back to the loop. The thread touches nothing of the
// loop's: it gets its own copy of a password and a hash and hands back one
// bool through the loop's PostBox.
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>

#include "mbus/thin_runner.hpp"

namespace exporter {

class PasswordCheck {
 public:
  using Done = std::function<void(bool match)>;
  // Checks waiting for the thread, at most; more are refused.
  static constexpr size_t kQueueLimit = 16;

  // dummyCost: the bcrypt cost of the hash a password of an unknown user is
  // checked against, so that an unknown user takes as long as a known one.
  PasswordCheck(mbus::ThinRunner& loop, unsigned dummyCost);
  // Waits for the check in progress (if any) to end; no verdict is delivered
  // after this.
  ~PasswordCheck();
  PasswordCheck(const PasswordCheck&) = delete;
  PasswordCheck& operator=(const PasswordCheck&) = delete;

  // Checks password against hash (empty: against the dummy hash, and the
  // verdict is false) on the thread; done runs on the loop later. False,
  // and done never runs, when kQueueLimit checks wait already.
  bool check(std::string password, std::string hash, Done done);
  // Checks submitted whose verdict has not been delivered.
  size_t pending() const { return loopSide_->waiting.size(); }

 private:
  struct Job {
    uint64_t id;
    std::string password, hash;
  };
  // The loop's half: only the loop thread touches it; the thread holds a
  // weak reference it never dereferences, only passes back.
  struct LoopSide {
    std::unordered_map<uint64_t, Done> waiting;
    void deliver(uint64_t id, bool match);
  };
  void work(unsigned dummyCost, std::weak_ptr<LoopSide> side, std::shared_ptr<mbus::PostBox> box);

  std::shared_ptr<LoopSide> loopSide_ = std::make_shared<LoopSide>();
  uint64_t nextId_ = 1;
  // Shared with the thread, under mu_.
  std::mutex mu_;
  std::condition_variable wake_;
  std::deque<Job> jobs_;
  bool stop_ = false;
  std::thread thread_;
};

}  // namespace exporter
