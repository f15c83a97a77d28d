/*
 * Queues every id in [first, limit) at construction and marks each handed-out one in inUse_.
 */
#include "mbus/allocator.hpp"

namespace mbus {

Allocator::Allocator(uint32_t first, uint32_t limit)
    : first_(first), inUse_(limit > first ? limit - first : 0, false) {
  for (uint32_t id = first; id < limit; ++id) free_.push_back(id);
}

uint32_t Allocator::allocate() {
  uint32_t id = free_.front();
  free_.pop_front();
  inUse_[id - first_] = true;
  return id;
}

void Allocator::free(uint32_t id) {
  // inUse_ keeps a second free of the same id from queueing it twice.
  if (id < first_ || id - first_ >= inUse_.size() || !inUse_[id - first_]) return;
  inUse_[id - first_] = false;
  free_.push_back(id);
}

}  // namespace mbus
