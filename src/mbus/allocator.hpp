#pragma once
#include <cstddef>
#include <cstdint>
#include <deque>
#include <vector>

namespace mbus {

// Hands out ids in [first, limit). A freed id goes to the back of the queue,
// so it is reused as late as possible: a late answer then almost never lands
// on a newer request that took the same id.
class Allocator {
 public:
  Allocator(uint32_t first, uint32_t limit);

  bool available() const { return !free_.empty(); }
  size_t freeCount() const { return free_.size(); }
  // Precondition: available().
  uint32_t allocate();
  // Ids outside the range, or not handed out, are ignored.
  void free(uint32_t id);

 private:
  uint32_t first_;
  std::deque<uint32_t> free_;
  std::vector<bool> inUse_;
};

}  // namespace mbus
