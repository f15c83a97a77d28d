#pragma once
// Where each field id sits in a message too large to scan: an open-addressed
// hash table of (id, position). The hash multiplier is drawn at random once
// per process, so a sender cannot choose ids that all collide.
#include <cstddef>
#include <cstdint>
#include <memory>

namespace mbus {

struct Field;

class FieldIndex {
 public:
  static constexpr uint32_t kAbsent = ~uint32_t{0};

  // Room for n ids before the table grows.
  explicit FieldIndex(size_t n);
  // Over fields whose ids are distinct.
  FieldIndex(const Field* fields, uint32_t n);

  // Position of id, or kAbsent.
  uint32_t find(uint32_t id) const {
    for (size_t i = home(id);; i = (i + 1) & mask_) {
      const Slot& s = slots_[i];
      if (s.pos == kAbsent || s.id == id) return s.pos;
    }
  }
  // Records id at pos; false, recording nothing, when id is there already.
  bool add(uint32_t id, uint32_t pos);

 private:
  struct Slot {
    uint32_t id;
    uint32_t pos;  // kAbsent: empty
  };

  size_t home(uint32_t id) const { return static_cast<size_t>((id * multiplier_) >> shift_); }
  void resize(size_t slots);

  std::unique_ptr<Slot[]> slots_;
  size_t mask_ = 0;
  size_t used_ = 0;
  uint64_t multiplier_;
  unsigned shift_ = 0;
};

}  // namespace mbus
