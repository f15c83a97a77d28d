#include "mbus/field_index.hpp"

#include <bit>
#include <random>

#include "mbus/message.hpp"

namespace mbus {

namespace {

// Multiply-shift hashing with a random odd multiplier: any two ids share a
// home slot with probability about 2/slots, whatever ids a sender picks.
uint64_t processMultiplier() {
  static const uint64_t m = [] {
    std::random_device rd;
    return (uint64_t{rd()} << 32 | rd()) | 1;
  }();
  return m;
}

// At most three quarters full: short probe runs, and a 190,000-field
// message costs 2 MB of index next to its 6 MB of fields.
size_t slotsFor(size_t n) {
  return std::bit_ceil(std::max<size_t>(32, n + n / 3 + 1));
}

}  // namespace

FieldIndex::FieldIndex(size_t n) : multiplier_(processMultiplier()) {
  resize(slotsFor(n));
}

FieldIndex::FieldIndex(const Field* fields, uint32_t n) : FieldIndex(n) {
  for (uint32_t i = 0; i < n; ++i) add(fields[i].id, i);
}

bool FieldIndex::add(uint32_t id, uint32_t pos) {
  if ((used_ + 1) * 4 > (mask_ + 1) * 3) resize((mask_ + 1) * 2);
  size_t i = home(id);
  for (; slots_[i].pos != kAbsent; i = (i + 1) & mask_)
    if (slots_[i].id == id) return false;
  slots_[i] = {id, pos};
  ++used_;
  return true;
}

void FieldIndex::resize(size_t slots) {
  std::unique_ptr<Slot[]> old = std::move(slots_);
  const size_t oldSlots = old ? mask_ + 1 : 0;
  slots_ = std::make_unique_for_overwrite<Slot[]>(slots);
  for (size_t i = 0; i < slots; ++i) slots_[i] = {0, kAbsent};
  mask_ = slots - 1;
  shift_ = 64 - static_cast<unsigned>(std::countr_zero(slots));
  used_ = 0;
  for (size_t i = 0; i < oldSlots; ++i)
    if (old[i].pos != kAbsent) add(old[i].id, old[i].pos);
}

}  // namespace mbus
