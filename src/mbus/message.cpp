#include "mbus/message.hpp"

#include <algorithm>
#include <array>

#include "mbus/reserved.hpp"

namespace mbus {

namespace {
constexpr size_t kTypicalFields = 6;
}

const Field* message::find(uint32_t id) const {
  for (const Field& f : fields_)
    if (f.id == id) return &f;
  return nullptr;
}

Field& message::slot(uint32_t id) {
  for (Field& f : fields_)
    if (f.id == id) return f;
  // A handful of fields is the rule: one allocation instead of a growth
  // chain of moves.
  if (fields_.capacity() == 0) fields_.reserve(kTypicalFields);
  fields_.push_back(Field{id, FieldType::U32, 0, {}});
  return fields_.back();
}

void message::erase(uint32_t id) {
  std::erase_if(fields_, [id](const Field& f) { return f.id == id; });
}

bool operator==(const Field& a, const Field& b) {
  return a.id == b.id && a.type == b.type && a.num == b.num && a.str == b.str;
}

bool operator==(const message& a, const message& b) {
  if (a.fields_.size() != b.fields_.size()) return false;
  for (const Field& f : a.fields_) {
    const Field* g = b.find(f.id);
    if (!g || !(f == *g)) return false;
  }
  return true;
}

namespace {
// Looked up for every field decoded. Small ids and the runtime's own block
// sit in direct tables; the few others in a sorted vector.
constexpr uint32_t kReservedBase = 0xff0000;
struct FieldTypes {
  std::array<int8_t, 256> low;
  std::array<int8_t, 256> reserved;
  std::vector<std::pair<uint32_t, FieldType>> other;  // sorted by id
  FieldTypes() {
    low.fill(-1);
    reserved.fill(-1);
  }
  int8_t* direct(uint32_t id) {
    if (id < 256) return &low[id];
    if (id - kReservedBase < 256) return &reserved[id - kReservedBase];
    return nullptr;
  }
};

FieldTypes& fieldTypes() {
  static FieldTypes types = [] {
    FieldTypes t;
    for (const FieldDef& f : kReservedFields) *t.direct(f.id) = static_cast<int8_t>(f.type);
    return t;
  }();
  return types;
}
}  // namespace

void declareFieldType(uint32_t id, FieldType type) {
  FieldTypes& t = fieldTypes();
  if (int8_t* d = t.direct(id)) {
    *d = static_cast<int8_t>(type);
    return;
  }
  auto it = std::lower_bound(t.other.begin(), t.other.end(), id,
                             [](const auto& e, uint32_t v) { return e.first < v; });
  if (it != t.other.end() && it->first == id)
    it->second = type;
  else
    t.other.insert(it, {id, type});
}

std::optional<FieldType> declaredFieldType(uint32_t id) {
  FieldTypes& t = fieldTypes();
  if (const int8_t* d = t.direct(id)) {
    if (*d < 0) return std::nullopt;
    return static_cast<FieldType>(*d);
  }
  for (const auto& [known, type] : t.other)
    if (known == id) return type;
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
  }
  return "?";
}

}  // namespace mbus
