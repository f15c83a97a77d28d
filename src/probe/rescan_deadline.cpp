/*
 * Arms a timerfd that is made on the first arm and kept for later ones. cancel only clears armed_,
 * so an expiry already due is read and ignored. The callable is moved out before it runs, so it
 * may destroy this object.
 */
#include "probe/rescan_deadline.hpp"

#include <sys/timerfd.h>
#include <unistd.h>

#include "mbus/thin_runner.hpp"

RescanDeadline::~RescanDeadline() {
  if (fd_ < 0) return;
  // The descriptor is ours alone: its close takes it out of the epoll set.
  watch_.stopForClose();
  ::close(fd_);
}

bool RescanDeadline::arm(uint32_t delayUs, std::function<void()> onDue) {
  if (fd_ < 0) {
    fd_ = ::timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC);
    if (fd_ < 0) return false;
    // A nonzero result from start is a failure: the new descriptor is closed so that the next arm
    // starts over.
    if (watch_.start(loop_, fd_, mbus::EV_READ, [this](unsigned) { onReadable(); })) {
      ::close(fd_);
      fd_ = -1;
      return false;
    }
  }
  itimerspec when{};
  when.it_value.tv_sec = delayUs / 1000000;
  // 5000 µs gives 0 s and 5000000 ns; it_interval stays zero, so the timer fires once.
  when.it_value.tv_nsec = long(delayUs % 1000000) * 1000;
  if (::timerfd_settime(fd_, 0, &when, nullptr) != 0) return false;
  onDue_ = std::move(onDue);
  armed_ = true;
  return true;
}

void RescanDeadline::cancel() {
  armed_ = false;
}

void RescanDeadline::onReadable() {
  uint64_t expirations = 0;
  (void)!::read(fd_, &expirations, sizeof expirations);
  if (!armed_) return;
  armed_ = false;
  // Last: the callable may destroy this object.
  auto due = std::move(onDue_);
  due();
}
