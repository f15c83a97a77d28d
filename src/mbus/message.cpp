#include "mbus/message.hpp"

#include <algorithm>
#include <unordered_map>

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
std::unordered_map<uint32_t, FieldType>& fieldTypes() {
  static std::unordered_map<uint32_t, FieldType> types = {
      {FLD_STATUS, FieldType::U32},      {FLD_ERR_CODE, FieldType::U32},
      {FLD_ERR_TEXT, FieldType::String}, {FLD_SEQ, FieldType::U32},
      {FLD_CMD, FieldType::U32},
  };
  return types;
}
}  // namespace

void declareFieldType(uint32_t id, FieldType type) {
  fieldTypes()[id] = type;
}

std::optional<FieldType> declaredFieldType(uint32_t id) {
  auto& t = fieldTypes();
  auto it = t.find(id);
  if (it == t.end()) return std::nullopt;
  return it->second;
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
