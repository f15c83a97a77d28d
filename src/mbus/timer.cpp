#include "mbus/timer.hpp"

#include <algorithm>
#include <bit>
#include <utility>

#include "mbus/thin_runner.hpp"

namespace mbus {

namespace {
void unlinkRaw(detail::TimerLink& l) {
  l.prev->next = l.next;
  l.next->prev = l.prev;
  l.prev = l.next = nullptr;
}
}  // namespace

Timer::Timer(ThinRunner& loop, uint32_t duration, std::function<void()> fn) {
  // Between passes the loop's time may be old; inside one it is the pass's.
  loop.updateTime();
  loop.timers().arm(*this, duration, loop.nowMs(), std::move(fn));
}

void Timer::takeOver(Timer& o) noexcept {
  wheel_ = o.wheel_;
  expires_ = o.expires_;
  slot_ = o.slot_;
  fn_ = std::move(o.fn_);
  if (o.linked()) {
    // Put this timer where the other one was in its list.
    prev = o.prev;
    next = o.next;
    prev->next = this;
    next->prev = this;
    o.prev = o.next = nullptr;
  }
}

Timer::Timer(Timer&& o) noexcept {
  takeOver(o);
}

Timer& Timer::operator=(Timer&& o) noexcept {
  if (this != &o) {
    cancel();
    takeOver(o);
  }
  return *this;
}

Timer::~Timer() {
  cancel();
}

void Timer::cancel() {
  // Linked only while its wheel exists: a wheel going away unlinks its timers.
  if (linked()) wheel_->unlink(*this);
}

namespace detail {

Timer& TimerWheel::owner(TimerLink* l) {
  return *static_cast<Timer*>(l);
}

namespace {
void initHead(TimerLink& h) {
  h.prev = h.next = &h;
}
bool emptyList(const TimerLink& h) {
  return h.next == &h;
}
}  // namespace

TimerWheel::TimerWheel() {
  for (TimerLink& s : slots_) initHead(s);
  initHead(due_);
}

TimerWheel::~TimerWheel() {
  // Timers that outlive the wheel must find themselves unlinked.
  auto drop = [](TimerLink& h) {
    while (!emptyList(h)) {
      Timer& t = owner(h.next);
      unlinkRaw(t);
      t.wheel_ = nullptr;
    }
  };
  for (TimerLink& s : slots_) drop(s);
  drop(due_);
}

void TimerWheel::pushBack(TimerLink& head, Timer& t, int slot) {
  TimerLink& l = t;
  l.prev = head.prev;
  l.next = &head;
  head.prev->next = &l;
  head.prev = &l;
  t.slot_ = slot;
  if (slot >= 0 && slot < kRootSize) rootBits_[slot >> 6] |= 1ULL << (slot & 63);
}

void TimerWheel::place(Timer& t) {
  if (t.expires_ < next_) return pushBack(due_, t, -1);
  uint64_t delta = t.expires_ - next_;
  if (delta < kRootSize) {
    int s = static_cast<int>(t.expires_ & (kRootSize - 1));
    return pushBack(slots_[s], t, s);
  }
  if (delta > 0xffffffffULL) {
    delta = 0xffffffffULL;
    t.expires_ = next_ + delta;
  }
  for (int level = 0; level < kLevels; ++level) {
    const int shift = kRootBits + level * kLevelBits;
    if (level == kLevels - 1 || delta < (1ULL << (shift + kLevelBits))) {
      int s = kRootSize + level * kLevelSize +
              static_cast<int>((t.expires_ >> shift) & (kLevelSize - 1));
      return pushBack(slots_[s], t, s);
    }
  }
}

void TimerWheel::arm(Timer& t, uint32_t duration, uint64_t nowMs, std::function<void()> fn) {
  t.wheel_ = this;
  t.fn_ = std::move(fn);
  if (!started_) {
    next_ = nowMs / kTimerUnitMs;
    started_ = true;
  }
  ++count_;
  if (duration == 0) return pushBack(due_, t, -1);
  // Round up, so a timer never fires before its full duration has passed.
  t.expires_ = (nowMs + uint64_t{duration} * kTimerUnitMs + kTimerUnitMs - 1) / kTimerUnitMs;
  place(t);
}

void TimerWheel::unlink(Timer& t) {
  unlinkRaw(t);
  --count_;
  if (t.slot_ >= 0 && t.slot_ < kRootSize && emptyList(slots_[t.slot_]))
    rootBits_[t.slot_ >> 6] &= ~(1ULL << (t.slot_ & 63));
  t.slot_ = -1;
}

void TimerWheel::cascade(int level, int index) {
  TimerLink& head = slots_[kRootSize + level * kLevelSize + index];
  TimerLink list;
  if (emptyList(head)) return;
  // Detach the slot, then place each timer anew relative to next_.
  list.next = head.next;
  list.prev = head.prev;
  list.next->prev = &list;
  list.prev->next = &list;
  initHead(head);
  while (list.next != &list) {
    TimerLink* l = list.next;
    unlinkRaw(*l);
    place(owner(l));
  }
}

void TimerWheel::collect(uint64_t tick) {
  const int index = static_cast<int>(tick & (kRootSize - 1));
  if (index == 0) {
    for (int level = 0; level < kLevels; ++level) {
      const int shift = kRootBits + level * kLevelBits;
      const int i = static_cast<int>((tick >> shift) & (kLevelSize - 1));
      cascade(level, i);
      if (i != 0) break;
    }
  }
  TimerLink& head = slots_[index];
  while (!emptyList(head)) {
    TimerLink* l = head.next;
    unlinkRaw(*l);
    pushBack(due_, owner(l), -1);
  }
  rootBits_[index >> 6] &= ~(1ULL << (index & 63));
}

void TimerWheel::runDue(uint64_t nowMs) {
  if (!started_) return;
  const uint64_t tick = nowMs / kTimerUnitMs;
  const size_t waiting = count_;
  size_t dueCount = 0;
  for (TimerLink* l = due_.next; l != &due_ && dueCount < waiting; l = l->next) ++dueCount;
  if (count_ == dueCount && next_ <= tick) {
    next_ = tick + 1;  // nothing in the wheel: no need to turn it tick by tick
  } else {
    // next_ moves on only after the collect: timers cascaded meanwhile are
    // placed relative to the tick being collected, so one due a whole root
    // turn later does not land in the slot emptied right now.
    for (; next_ <= tick; ++next_) collect(next_);
  }
  if (emptyList(due_)) return;
  // Run this batch only; timers armed or collected meanwhile wait for the
  // next pass, and a timer cancelled by an earlier one leaves the batch.
  TimerLink batch;
  batch.next = due_.next;
  batch.prev = due_.prev;
  batch.next->prev = &batch;
  batch.prev->next = &batch;
  initHead(due_);
  while (batch.next != &batch) {
    Timer& t = owner(batch.next);
    unlinkRaw(t);
    --count_;
    t.slot_ = -1;
    std::function<void()> fn = std::move(t.fn_);
    // The callable may destroy t and its holder: nothing of t is used after.
    fn();
  }
}

int TimerWheel::waitMs(uint64_t nowMs) const {
  if (!emptyList(due_)) return 0;
  if (count_ == 0) return -1;
  const int start = static_cast<int>(next_ & (kRootSize - 1));
  // The next cascade may bring timers into the root at its boundary: next_
  // itself when it starts a root turn, since it is not collected yet.
  uint64_t dueTick = ((next_ + kRootSize - 1) >> kRootBits) << kRootBits;
  const int w = start >> 6, b = start & 63;
  for (int i = 0; i < 5; ++i) {
    const int wi = (w + i) & 3;
    uint64_t word = rootBits_[wi];
    if (i == 0) word &= ~0ULL << b;
    if (i == 4) word &= b ? (1ULL << b) - 1 : 0;
    if (word) {
      const int s = wi * 64 + std::countr_zero(word);
      dueTick = std::min<uint64_t>(dueTick, next_ + ((s - start) & (kRootSize - 1)));
      break;
    }
  }
  const uint64_t dueMs = dueTick * kTimerUnitMs;
  if (dueMs <= nowMs) return 0;
  return static_cast<int>(std::min<uint64_t>(dueMs - nowMs, 1u << 30));
}

}  // namespace detail
}  // namespace mbus
