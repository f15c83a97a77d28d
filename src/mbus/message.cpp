#include "mbus/message.hpp"

#include <algorithm>
#include <array>
#include <cstring>
#include <limits>
#include <new>
#include <stdexcept>
#include <vector>

#include "mbus/field_index.hpp"
#include "mbus/reserved.hpp"

namespace mbus {

static_assert(sizeof(Field) == 32 && alignof(Field) <= alignof(std::max_align_t));
static_assert(std::is_trivially_copyable_v<Field> && std::is_trivially_destructible_v<Field>);

namespace {

// Most commands and replies fit a block of this size. Those freed are kept
// for reuse by the thread that freed them, a few dozen at most: decoding a
// command and building its reply then cost no trip to malloc, and a message
// object stays small where it waits empty or is kept in flight.
constexpr size_t kPooledBlock = 256;
#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define MBUS_ADDRESS_SANITIZER 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__) || defined(MBUS_ADDRESS_SANITIZER)
// Every block goes back to the allocator, so that a view kept past the end
// of its message is caught.
constexpr size_t kPoolDepth = 0;
#else
constexpr size_t kPoolDepth = 32;
#endif

struct BlockPool {
  std::array<unsigned char*, kPoolDepth> blocks;
  size_t count = 0;
  ~BlockPool() {
    while (count > 0) ::operator delete(blocks[--count]);
  }
};
thread_local BlockPool pool;

unsigned char* allocateBlock(size_t bytes) {
  if (bytes == kPooledBlock && pool.count > 0) return pool.blocks[--pool.count];
  if (bytes > std::numeric_limits<uint32_t>::max()) throw std::length_error("message too large");
  return static_cast<unsigned char*>(::operator new(bytes));
}

void freeBlock(unsigned char* block, size_t bytes) {
  if (bytes == kPooledBlock && pool.count < kPoolDepth)
    pool.blocks[pool.count++] = block;
  else
    ::operator delete(block);
}

}  // namespace

message::message(const message& o) : route_(o.route_) {
  assign(o.fieldData(), o.count_, o.liveBytes(), nullptr, true);
}

message::message(message&& o) noexcept : route_(std::move(o.route_)) {
  takeFrom(o);
}

message& message::operator=(const message& o) {
  if (this != &o) {
    assign(o.fieldData(), o.count_, o.liveBytes(), nullptr, true);
    route_ = o.route_;
  }
  return *this;
}

message& message::operator=(message&& o) noexcept {
  if (this != &o) {
    release();
    takeFrom(o);
    route_ = std::move(o.route_);
  }
  return *this;
}

void message::dropBlock() noexcept {
  freeBlock(block_, cap_);
}

void message::release() noexcept {
  if (block_) freeBlock(block_, cap_);
  block_ = nullptr;
  cap_ = 0;
  count_ = 0;
  tail_ = 0;
  index_.reset();
}

void message::takeFrom(message& o) noexcept {
  // *this holds nothing.
  block_ = o.block_;
  count_ = o.count_;
  cap_ = o.cap_;
  tail_ = o.tail_;
  index_ = std::move(o.index_);
  o.block_ = nullptr;
  o.cap_ = 0;
  o.count_ = 0;
  o.tail_ = 0;
}

size_t message::liveBytes() const {
  size_t n = 0;
  for (const Field& f : fields()) n += f.str.size();
  return n;
}

void message::relocate(size_t cap) {
  unsigned char* const fresh = allocateBlock(cap);
  unsigned char* const old = block_;
  const size_t oldCap = cap_;
  if (count_ > 0) memcpy(fresh, old, count_ * sizeof(Field));
  block_ = fresh;
  cap_ = static_cast<uint32_t>(cap);
  tail_ = 0;
  // Strings are read from the old block, which stays until all are copied.
  for (Field& f : std::span(fieldData(), count_)) f.str = keep(f.str);
  if (old) freeBlock(old, oldCap);
}

void message::grow(size_t moreFields, size_t moreBytes) {
  const size_t need = (count_ + moreFields) * sizeof(Field) + liveBytes() + moreBytes;
  if (!block_ && need <= kPooledBlock) {  // the first field: nothing to carry over
    block_ = allocateBlock(kPooledBlock);
    cap_ = kPooledBlock;
    return;
  }
  // A pooled block first; past it, half as much again each time, so a
  // message built field by field is copied a bounded number of times per
  // field.
  relocate(need <= kPooledBlock ? kPooledBlock : (need + need / 2 + 15) & ~size_t{15});
}

void message::IndexDeleter::operator()(FieldIndex* index) const {
  delete index;
}

void message::assign(const Field* fields, uint32_t count, size_t stringBytes, IndexPtr index,
                     bool exact) {
  const size_t need = count * sizeof(Field) + stringBytes;
  const size_t cap = need == 0 ? 0 : !exact && need <= kPooledBlock ? kPooledBlock : need;
  unsigned char* const block = cap == 0 ? nullptr : allocateBlock(cap);
  if (block_) freeBlock(block_, cap_);
  block_ = block;
  cap_ = static_cast<uint32_t>(cap);
  tail_ = 0;
  index_.reset();
  if (count > 0) memcpy(block_, fields, count * sizeof(Field));
  count_ = count;
  if (stringBytes > 0)
    for (Field& f : std::span(fieldData(), count_)) f.str = keep(f.str);
  if (index)
    index_ = std::move(index);
  else if (count_ > kScanLimit)
    index_ = IndexPtr(new FieldIndex(fieldData(), count_));
}

const Field* message::findIndexed(uint32_t id) const {
  const uint32_t pos = index_->find(id);
  return pos == FieldIndex::kAbsent ? nullptr : fieldData() + pos;
}

Field& message::append(uint32_t id) {
  Field* f = new (fieldData() + count_) Field{id, FieldType::U32, 0, {}};
  ++count_;
  if (index_)
    index_->add(id, count_ - 1);
  else if (count_ > kScanLimit)
    index_ = IndexPtr(new FieldIndex(fieldData(), count_));
  return *f;
}

void message::setNumber(uint32_t id, FieldType type, uint32_t value) {
  Field* f = findMutable(id);
  if (!f) {
    if (freeBytes() < sizeof(Field)) grow(1, 0);
    f = &append(id);
  }
  f->type = type;
  f->num = value;
  f->str = {};
}

void message::setString(uint32_t id, std::string_view value, FieldType type) {
  Field* f = findMutable(id);
  if (f && f->type == type && value.size() <= f->str.size()) {
    // Fits where the old value was: no new room taken.
    char* at = const_cast<char*>(f->str.data());
    if (!value.empty()) memmove(at, value.data(), value.size());
    f->str = value.empty() ? FieldBytes{} : FieldBytes{at, value.size()};
    return;
  }
  const size_t need = (f ? 0 : sizeof(Field)) + value.size();
  if (freeBytes() < need) {
    const auto at = reinterpret_cast<uintptr_t>(value.data());
    const auto block = reinterpret_cast<uintptr_t>(block_);
    if (at - block < cap_) {
      // A value taken from this message: a move of the block would pull it away.
      const std::string copy(value);
      return setString(id, copy, type);
    }
    grow(f ? 0 : 1, value.size());
    f = findMutable(id);
  }
  Field& g = f ? *f : append(id);
  g.type = type;
  g.num = 0;
  g.str = keep(value);
}

void message::erase(uint32_t id) {
  const Field* f = find(id);
  if (!f) return;
  Field* const first = fieldData();
  const size_t at = static_cast<size_t>(f - first);
  memmove(first + at, first + at + 1, (count_ - at - 1) * sizeof(Field));
  --count_;
  // Positions past the erased one moved down: rebuild, or scan again.
  index_.reset();
  if (count_ > kScanLimit) index_ = IndexPtr(new FieldIndex(first, count_));
}

bool operator==(const Field& a, const Field& b) {
  return a.id == b.id && a.type == b.type && a.num == b.num && a.str == b.str;
}

bool operator==(const message& a, const message& b) {
  if (a.count_ != b.count_) return false;
  for (const Field& f : a.fields()) {
    const Field* g = b.find(f.id);
    if (!g || !(f == *g)) return false;
  }
  return true;
}

namespace {

// Looked up for every field decoded. Small ids and the runtime's own block
// sit in direct tables, filled from the reserved field table at compile
// time; the few others in a sorted vector.
constexpr uint32_t kReservedBase = 0xff0000;

struct DirectTypes {
  std::array<int8_t, 256> low;
  std::array<int8_t, 256> reserved;

  constexpr int8_t* at(uint32_t id) {
    if (id < 256) return &low[id];
    if (id - kReservedBase < 256) return &reserved[id - kReservedBase];
    return nullptr;
  }
};

constexpr DirectTypes reservedTypes() {
  DirectTypes t{};
  t.low.fill(-1);
  t.reserved.fill(-1);
  for (const FieldDef& f : kReservedFields) *t.at(f.id) = static_cast<int8_t>(f.type);
  return t;
}

constinit DirectTypes directTypes = reservedTypes();
constinit std::vector<std::pair<uint32_t, FieldType>> otherTypes;  // sorted by id
constinit std::vector<std::pair<uint32_t, uint32_t>> exclusivePairs;

}  // namespace

void declareExclusiveFields(uint32_t a, uint32_t b) {
  // Each service object declares its fields again.
  if (std::find(exclusivePairs.begin(), exclusivePairs.end(), std::pair{a, b}) ==
      exclusivePairs.end())
    exclusivePairs.emplace_back(a, b);
}

std::optional<std::string> exclusiveFieldConflict(const message& msg) {
  for (const auto& [a, b] : exclusivePairs)
    if (msg.has(a) && msg.has(b))
      return "fields " + std::to_string(a) + " and " + std::to_string(b) + " exclude each other";
  return std::nullopt;
}

void declareFieldType(uint32_t id, FieldType type) {
  if (int8_t* d = directTypes.at(id)) {
    *d = static_cast<int8_t>(type);
    return;
  }
  auto it = std::lower_bound(otherTypes.begin(), otherTypes.end(), id,
                             [](const auto& e, uint32_t v) { return e.first < v; });
  if (it != otherTypes.end() && it->first == id)
    it->second = type;
  else
    otherTypes.insert(it, {id, type});
}

std::optional<FieldType> declaredFieldType(uint32_t id) {
  if (const int8_t* d = directTypes.at(id)) {
    if (*d < 0) return std::nullopt;
    return static_cast<FieldType>(*d);
  }
  auto it = std::lower_bound(otherTypes.begin(), otherTypes.end(), id,
                             [](const auto& e, uint32_t v) { return e.first < v; });
  if (it != otherTypes.end() && it->first == id) return it->second;
  return std::nullopt;
}

std::string_view fieldTypeName(FieldType type) {
  switch (type) {
    case FieldType::U32:
      return "u32";
    case FieldType::Be32:
      return "be32";
    case FieldType::Bool:
      return "bool";
    case FieldType::String:
      return "string";
    case FieldType::Ip6:
      return "ip6";
  }
  return "?";
}

}  // namespace mbus
