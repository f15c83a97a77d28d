#include "mbus/thin_runner.hpp"

#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cassert>
#include <cerrno>
#include <cstdlib>

#include "mbus/diagnostics.hpp"
#include "mbus/errors.hpp"

namespace mbus {

namespace {
// The interest bits are epoll's own.
static_assert(EV_READ == EPOLLIN && EV_WRITE == EPOLLOUT && EV_HANGUP == EPOLLHUP);
constexpr int kMaxEvents = 256;
// Rounds of deferred calls per pass: calls scheduled by calls run in the
// next round, and a chain that never ends yields to the next pass.
constexpr int kDeferRounds = 8;

uint64_t packData(int fd, uint32_t generation) {
  return uint64_t{generation} << 32 | static_cast<uint32_t>(fd);
}

[[noreturn]] void fatal(const char* call) {
  // Without its epoll set or wake-up descriptor the loop cannot exist.
  diagLine(sysctlErrorStr(call, errno));
  abort();
}
}  // namespace

ThinRunner::ThinRunner() {
  epfd_ = epoll_create1(EPOLL_CLOEXEC);
  if (epfd_ < 0) fatal("epoll_create1");
  const int efd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (efd < 0) fatal("eventfd");
  posts_ = std::shared_ptr<PostBox>(new PostBox(efd));
  readClock();
  if (auto err = postWatch_.start(*this, efd, EV_READ, [this](unsigned) { runPosted(); }))
    fatal("epoll_ctl");
}

ThinRunner::~ThinRunner() {
  // Its handlers would return into a loop that is gone.
  assert(!inPass_ && "a loop destroyed from inside its own pass");
  forgetDiagLoop(*this);
  postWatch_.stop();
  posts_->close();
  owned_.clear();
  // Whatever was handed over for destruction goes now; it may hand over more.
  while (!doomed_.empty()) destroyDoomed();
  // Records that outlive the loop must find themselves detached.
  for (IoWatch* w : watches_)
    if (w) {
      w->loop_ = nullptr;
      w->fd_ = -1;
      w->inSet_ = false;
    }
  for (auto* list : {&calls_, &batch_})
    for (DeferredCall* call : *list)
      if (call) call->loop_ = nullptr;
  // Timers find themselves disarmed as the wheel goes (see ~TimerWheel).
  close(epfd_);
}

// --- registrations ---

std::optional<std::string> ThinRunner::attach(IoWatch& w, int fd, unsigned interest) {
  if (fd < 0) return sysctlErrorStr("epoll_ctl", EBADF);
  if (static_cast<size_t>(fd) >= watches_.size()) watches_.resize(fd + 1, nullptr);
  if (IoWatch* old = watches_[fd]; old && old != &w) detach(*old);
  if (w.fd_ >= 0 && w.fd_ != fd) detach(w);
  if (watches_[fd] != &w) {
    watches_[fd] = &w;
    ++registered_;
  }
  w.loop_ = this;
  w.fd_ = fd;
  // A new generation: events collected for what this record watched before
  // are not delivered to the new callable.
  w.generation_ = ++generation_;
  return applyInterest(w, interest);
}

std::optional<std::string> ThinRunner::applyInterest(IoWatch& w, unsigned interest) {
  interest &= EV_ALL;
  w.interest_ = interest;
  if (interest == 0) {
    // Out of the set: a hung-up descriptor nobody reads would otherwise wake
    // every pass, its error bits going nowhere.
    if (w.inSet_) epoll_ctl(epfd_, EPOLL_CTL_DEL, w.fd_, nullptr);
    w.inSet_ = false;
    return std::nullopt;
  }
  epoll_event ev{};
  ev.events = interest;
  ev.data.u64 = packData(w.fd_, w.generation_);
  int rc = epoll_ctl(epfd_, w.inSet_ ? EPOLL_CTL_MOD : EPOLL_CTL_ADD, w.fd_, &ev);
  // The set may still hold a descriptor number that was closed and reused
  // without being taken out first, or have dropped one closed meanwhile.
  if (rc < 0 && errno == EEXIST) rc = epoll_ctl(epfd_, EPOLL_CTL_MOD, w.fd_, &ev);
  if (rc < 0 && errno == ENOENT) rc = epoll_ctl(epfd_, EPOLL_CTL_ADD, w.fd_, &ev);
  if (rc < 0) {
    const int err = errno;
    w.inSet_ = false;
    return sysctlErrorStr("epoll_ctl", err);
  }
  w.inSet_ = true;
  return std::nullopt;
}

void ThinRunner::detach(IoWatch& w, bool takeOut) {
  if (w.fd_ < 0) return;
  // Fails harmlessly when the owner closed the descriptor first.
  if (w.inSet_ && takeOut) epoll_ctl(epfd_, EPOLL_CTL_DEL, w.fd_, nullptr);
  if (static_cast<size_t>(w.fd_) < watches_.size() && watches_[w.fd_] == &w) {
    watches_[w.fd_] = nullptr;
    --registered_;
  }
  w.fd_ = -1;
  w.inSet_ = false;
  w.interest_ = 0;
}

void ThinRunner::forgetRunning(IoWatch& w) {
  if (running_ == &w) running_ = nullptr;
}

void ThinRunner::addSocket(int fd, unsigned mask, SocketCallable cb) {
  if (fd < 0) return;
  if (static_cast<size_t>(fd) >= owned_.size()) owned_.resize(fd + 1);
  auto& rec = owned_[fd];
  if (!rec) rec = std::make_unique<IoWatch>();
  auto err =
      rec->start(*this, fd, mask, [fd, cb = std::move(cb)](unsigned events) { cb(fd, events); });
  if (err) {
    diagLine(*err);
    rec.reset();
  }
}

void ThinRunner::changeSocket(int fd, unsigned mask) {
  if (fd < 0 || static_cast<size_t>(fd) >= owned_.size() || !owned_[fd]) return;
  if (auto err = owned_[fd]->setInterest(mask)) diagLine(*err);
}

void ThinRunner::removeSocket(int fd, std::nullptr_t) {
  if (fd < 0 || static_cast<size_t>(fd) >= owned_.size()) return;
  // Destroying the record is safe from inside its own callable.
  owned_[fd].reset();
}

bool ThinRunner::isRegistered(int fd) const {
  return fd >= 0 && static_cast<size_t>(fd) < watches_.size() && watches_[fd];
}

// --- passes ---

void ThinRunner::shutdown() {
  stopping_ = true;
}

int ThinRunner::sleepTime() {
  if (queued_ != 0 || !doomed_.empty()) return 0;
  return timers_.waitMs(nowMs_);
}

void ThinRunner::setClock(Clock* clock) {
  clock_ = clock ? clock : &monotonic_;
  readClock();
}

void ThinRunner::readClock() {
  nowUs_ = clock_->nowUs();
  nowMs_ = nowUs_ / 1000;
}

void ThinRunner::updateTime() {
  if (!inPass_) readClock();
}

void ThinRunner::dispatch(int fd, uint32_t generation, uint32_t epollEvents) {
  // The record may have been stopped, or replaced for a reused descriptor,
  // by a callable that ran earlier in this pass.
  if (static_cast<size_t>(fd) >= watches_.size()) return;
  IoWatch* w = watches_[fd];
  if (!w || w->generation_ != generation) return;
  unsigned bits = epollEvents & EV_ALL;
  if (epollEvents & (EPOLLERR | EPOLLHUP)) bits |= w->interest_;
  bits &= w->interest_;
  if (bits == 0 || !w->cb_) return;
  // The callable is moved out while it runs: it may destroy its record, or
  // the record's owner, and must still finish on valid memory.
  IoWatch::Callback cb = std::move(w->cb_);
  running_ = w;
  cb(bits);
  if (running_ == w && !w->cb_) w->cb_ = std::move(cb);
  running_ = nullptr;
}

void ThinRunner::runDeferred() {
  for (int round = 0; round < kDeferRounds && queued_ != 0; ++round) {
    // Calls scheduled while this round runs wait for the next one.
    batch_.swap(calls_);
    calls_.clear();
    queued_ = 0;
    for (DeferredCall* call : batch_)
      if (call) call->batched_ = true;
    for (size_t i = 0; i < batch_.size(); ++i) {
      DeferredCall* call = batch_[i];
      if (!call) continue;  // cancelled by an earlier one
      batch_[i] = nullptr;
      call->loop_ = nullptr;
      call->batched_ = false;
      // Kept alive while it runs, as a socket callable is: the call may
      // destroy its owner, whose destructor then forgets it here.
      std::function<void()> fn = std::move(call->fn_);
      runningCall_ = call;
      call->runningOn_ = this;
      fn();
      if (runningCall_ == call) {
        call->runningOn_ = nullptr;
        if (!call->fn_) call->fn_ = std::move(fn);
      }
      runningCall_ = nullptr;
    }
    batch_.clear();
  }
}

void ThinRunner::runPosted() {
  uint64_t count;
  while (read(posts_->fd_, &count, sizeof count) == sizeof count) {
  }
  for (auto& fn : posts_->take()) fn();
}

void ThinRunner::destroyDoomed() {
  std::vector<Doomed> batch;
  batch.swap(doomed_);
  for (const Doomed& d : batch) d.destroy(d.p);
}

bool ThinRunner::runOnce(int maxWaitMs) {
  if (inPass_) {
    assert(!"a loop pass run from inside a pass");
    diagLine("loop: a pass run from inside a pass was refused");
    return false;
  }
  int wait = sleepTime();
  if (maxWaitMs >= 0 && (wait < 0 || wait > maxWaitMs)) wait = maxWaitMs;
  // A paused clock does not sleep on timers: it jumps to them when there is
  // nothing else to do.
  const bool paused = clock_->paused();
  epoll_event events[kMaxEvents];
  const int n = epoll_wait(epfd_, events, kMaxEvents, paused && wait > 0 ? 0 : wait);
  if (n < 0 && errno != EINTR) fatal("epoll_wait");
  if (paused && n == 0 && wait > 0) clock_->advance(static_cast<uint64_t>(wait));
  readClock();
  inPass_ = true;
  for (int i = 0; i < n; ++i) {
    const uint64_t data = events[i].data.u64;
    dispatch(static_cast<int>(data & 0xffffffff), static_cast<uint32_t>(data >> 32),
             events[i].events);
  }
  timers_.runDue(nowMs_);
  runDeferred();
  destroyDoomed();
  inPass_ = false;
  return true;
}

void ThinRunner::run() {
  stopping_ = false;
  while (!stopping_)
    if (!runOnce()) return;
}

// --- IoWatch ---

IoWatch::~IoWatch() {
  if (loop_) {
    loop_->forgetRunning(*this);
    loop_->detach(*this);
  }
}

std::optional<std::string> IoWatch::start(ThinRunner& loop, int fd, unsigned interest,
                                          Callback cb) {
  if (loop_ && loop_ != &loop) stop();
  cb_ = std::move(cb);
  return loop.attach(*this, fd, interest);
}

std::optional<std::string> IoWatch::setInterest(unsigned interest) {
  if (!loop_ || fd_ < 0) return std::nullopt;
  if ((interest & EV_ALL) == interest_) return std::nullopt;
  return loop_->applyInterest(*this, interest);
}

void IoWatch::stop() {
  if (loop_) loop_->detach(*this);
}

void IoWatch::stopForClose() {
  if (loop_) loop_->detach(*this, false);
}

// --- DeferredCall ---

DeferredCall::~DeferredCall() {
  if (runningOn_) runningOn_->runningCall_ = nullptr;
  cancel();
}

void DeferredCall::schedule(ThinRunner& loop) {
  if (loop_) return;
  loop_ = &loop;
  batched_ = false;
  slot_ = loop.calls_.size();
  loop.calls_.push_back(this);
  ++loop.queued_;
}

void DeferredCall::cancel() {
  if (!loop_) return;
  if (batched_) {
    loop_->batch_[slot_] = nullptr;
  } else {
    loop_->calls_[slot_] = nullptr;
    // Nothing left to call: the pass need not come round for nulls.
    if (--loop_->queued_ == 0) loop_->calls_.clear();
  }
  loop_ = nullptr;
  batched_ = false;
}

// --- PostBox ---

bool PostBox::post(std::function<void()> fn) {
  std::lock_guard lock(mu_);
  if (fd_ < 0) return false;
  queue_.push_back(std::move(fn));
  if (!woken_) {
    woken_ = true;
    const uint64_t one = 1;
    // Only fails at an absurd count, when the loop is awake anyway.
    [[maybe_unused]] const ssize_t n = write(fd_, &one, sizeof one);
  }
  return true;
}

std::vector<std::function<void()>> PostBox::take() {
  std::lock_guard lock(mu_);
  woken_ = false;
  return std::move(queue_);
}

void PostBox::close() {
  std::vector<std::function<void()>> dropped;
  {
    std::lock_guard lock(mu_);
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    dropped.swap(queue_);
  }
}

}  // namespace mbus
