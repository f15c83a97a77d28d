#pragma once
// A bus message: a small map of numbered, typed fields. Copyable and movable;
// a copy also carries the route its reply takes back to the sender.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace mbus {

enum class FieldType : uint8_t { U32, Be32, Bool, String };

// One row of a field table: the id, the name code and docs use, the type.
struct FieldDef {
  uint32_t id;
  std::string_view name;
  FieldType type;
};

// Field tables are lists X(name, id, type): the id constants and the FieldDef
// rows both come from the one list through these.
#define MBUS_FIELD_CONSTANT(name, id, type) inline constexpr uint32_t name = id;
#define MBUS_FIELD_DEF(name, id, type) ::mbus::FieldDef{id, #name, ::mbus::FieldType::type},

// Typed accessor families: msg.get<u32_id>(id), msg.insert<string_id>(id, s).
struct u32_id {
  using value_type = uint32_t;
  static constexpr FieldType type = FieldType::U32;
};
struct be32_id {  // an IPv4 address in network byte order
  using value_type = uint32_t;
  static constexpr FieldType type = FieldType::Be32;
};
struct bool_id {
  using value_type = bool;
  static constexpr FieldType type = FieldType::Bool;
};
struct string_id {  // a counted byte string; any byte values
  using value_type = std::string;
  static constexpr FieldType type = FieldType::String;
};

struct Field {
  uint32_t id;
  FieldType type;
  uint32_t num = 0;  // u32, be32 and bool values
  std::string str;   // string values
};

class message;

// Where the reply to a message goes. Each transport supplies its own; the
// permission bits are those the transport granted the sender.
class ReplyRoute {
 public:
  virtual ~ReplyRoute() = default;
  virtual void deliver(const message& request, message&& reply) = 0;
  virtual uint32_t permissions() const = 0;
};

class message {
 public:
  // Absent fields, and fields of another type, yield the default: 0, false
  // or the empty string unless one is given.
  template <typename T>
  typename T::value_type get(uint32_t id, typename T::value_type def = {}) const {
    const Field* f = find(id);
    if (!f || f->type != T::type) return def;
    if constexpr (T::type == FieldType::String) {
      return f->str;
    } else if constexpr (T::type == FieldType::Bool) {
      return f->num != 0;
    } else {
      return f->num;
    }
  }

  // Replaces a field of the same id, whatever its type.
  template <typename T>
  void insert(uint32_t id, typename T::value_type value) {
    Field& f = slot(id);
    f.type = T::type;
    if constexpr (T::type == FieldType::String) {
      f.num = 0;
      f.str = std::move(value);
    } else {
      f.num = static_cast<uint32_t>(value);
      f.str.clear();
    }
  }

  bool has(uint32_t id) const { return find(id) != nullptr; }
  const Field* find(uint32_t id) const;
  void erase(uint32_t id);
  const std::vector<Field>& fields() const { return fields_; }
  bool empty() const { return fields_.empty(); }

  const std::shared_ptr<ReplyRoute>& route() const { return route_; }
  void setRoute(std::shared_ptr<ReplyRoute> r) { route_ = std::move(r); }

  friend bool operator==(const message& a, const message& b);
  // Builds the field list directly: it has checked each id is new.
  friend std::optional<std::string> decodeMessage(const uint8_t* data, size_t size, message& out);

 private:
  Field& slot(uint32_t id);

  // Messages hold a handful of fields: a vector searched in order beats a tree.
  std::vector<Field> fields_;
  std::shared_ptr<ReplyRoute> route_;
};

bool operator==(const Field& a, const Field& b);

// Types of the fields a decoder checks. The runtime declares its reserved
// fields; a service declares its own before it joins the bus.
void declareFieldType(uint32_t id, FieldType type);
std::optional<FieldType> declaredFieldType(uint32_t id);
std::string_view fieldTypeName(FieldType type);

}  // namespace mbus
