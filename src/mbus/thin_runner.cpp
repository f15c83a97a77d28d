#include "mbus/thin_runner.hpp"

#include <sys/epoll.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace mbus {

namespace {
ThinRunner* currentRunner = nullptr;
constexpr int kMaxEvents = 256;

uint64_t packData(int fd, uint32_t generation) {
  return uint64_t{generation} << 32 | static_cast<uint32_t>(fd);
}
}  // namespace

ThinRunner* getRunner() {
  return currentRunner;
}

uint64_t ThinRunner::monotonicMs() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return uint64_t(ts.tv_sec) * 1000 + uint64_t(ts.tv_nsec) / 1000000;
}

ThinRunner::ThinRunner() {
  epfd_ = epoll_create1(EPOLL_CLOEXEC);
  if (epfd_ < 0) {
    // Without its epoll set the loop cannot exist.
    fprintf(stderr, "epoll_create1: %s\n", strerror(errno));
    abort();
  }
  nowMs_ = monotonicMs();
  previous_ = currentRunner;
  currentRunner = this;
}

ThinRunner::~ThinRunner() {
  if (currentRunner == this) currentRunner = previous_;
  close(epfd_);
}

void ThinRunner::addSocket(int fd, unsigned mask, SocketCallable cb) {
  if (fd < 0) return;
  if (static_cast<size_t>(fd) >= regs_.size()) regs_.resize(fd + 1);
  auto reg = std::make_unique<Registration>(Registration{fd, mask, ++generation_, std::move(cb)});
  epoll_event ev{};
  ev.events = mask & (EV_READ | EV_WRITE);
  ev.data.u64 = packData(fd, reg->generation);
  int op = regs_[fd] ? EPOLL_CTL_MOD : EPOLL_CTL_ADD;
  if (epoll_ctl(epfd_, op, fd, &ev) < 0) {
    fprintf(stderr, "epoll_ctl(%d): %s\n", fd, strerror(errno));
    return;
  }
  if (regs_[fd])
    retired_.push_back(std::move(regs_[fd]));
  else
    ++registered_;
  regs_[fd] = std::move(reg);
}

void ThinRunner::changeSocket(int fd, unsigned mask) {
  if (!isRegistered(fd)) return;
  Registration& reg = *regs_[fd];
  reg.mask = mask;
  epoll_event ev{};
  ev.events = mask & (EV_READ | EV_WRITE);
  ev.data.u64 = packData(fd, reg.generation);
  epoll_ctl(epfd_, EPOLL_CTL_MOD, fd, &ev);
}

void ThinRunner::removeSocket(int fd, std::nullptr_t) {
  if (!isRegistered(fd)) return;
  epoll_ctl(epfd_, EPOLL_CTL_DEL, fd, nullptr);
  retired_.push_back(std::move(regs_[fd]));
  --registered_;
}

bool ThinRunner::isRegistered(int fd) const {
  return fd >= 0 && static_cast<size_t>(fd) < regs_.size() && regs_[fd];
}

void ThinRunner::shutdown() {
  stopping_ = true;
}

int ThinRunner::sleepTime() {
  if (!deferred_.empty()) return 0;
  return timers_.waitMs(monotonicMs());
}

void ThinRunner::defer(std::function<void()> fn) {
  deferred_.push_back(std::move(fn));
}

void ThinRunner::dispatch(int fd, uint32_t generation, uint32_t epollEvents) {
  // The registration may have been removed, or replaced by a new one for a
  // reused descriptor, by a callable that ran earlier in this pass.
  if (!isRegistered(fd) || regs_[fd]->generation != generation) return;
  Registration* reg = regs_[fd].get();
  unsigned bits = epollEvents & (EV_READ | EV_WRITE);
  if (epollEvents & (EPOLLERR | EPOLLHUP)) bits |= reg->mask;
  bits &= reg->mask;
  if (bits == 0) return;
  // reg stays alive until the pass ends even if the callable removes it.
  reg->cb(fd, bits);
}

void ThinRunner::runDeferred() {
  // Work deferred while this batch runs waits for the next round.
  for (int round = 0; round < 8 && !deferred_.empty(); ++round) {
    std::vector<std::function<void()>> batch;
    batch.swap(deferred_);
    for (auto& fn : batch) fn();
  }
}

void ThinRunner::runOnce(int maxWaitMs) {
  int wait = sleepTime();
  if (maxWaitMs >= 0 && (wait < 0 || wait > maxWaitMs)) wait = maxWaitMs;
  epoll_event events[kMaxEvents];
  int n = epoll_wait(epfd_, events, kMaxEvents, wait);
  if (n < 0 && errno != EINTR) {
    fprintf(stderr, "epoll_wait: %s\n", strerror(errno));
    abort();
  }
  nowMs_ = monotonicMs();
  for (int i = 0; i < n; ++i) {
    const uint64_t data = events[i].data.u64;
    dispatch(static_cast<int>(data & 0xffffffff), static_cast<uint32_t>(data >> 32),
             events[i].events);
  }
  timers_.runDue(monotonicMs());
  runDeferred();
  retired_.clear();
}

void ThinRunner::run() {
  stopping_ = false;
  while (!stopping_) runOnce();
}

}  // namespace mbus
