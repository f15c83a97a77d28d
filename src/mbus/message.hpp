#pragma once
// A bus message: a small map of numbered, typed fields. Copyable and movable;
// a copy also carries the route its reply takes back to the sender.
#include <cstdint>
#include <cstring>
#include <memory>
#include <new>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace mbus {

enum class FieldType : uint8_t { U32, Be32, Bool, String, Ip6 };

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
  using param_type = uint32_t;
  static constexpr FieldType type = FieldType::U32;
};
struct be32_id {  // an IPv4 address in network byte order
  using value_type = uint32_t;
  using param_type = uint32_t;
  static constexpr FieldType type = FieldType::Be32;
};
struct bool_id {
  using value_type = bool;
  using param_type = bool;
  static constexpr FieldType type = FieldType::Bool;
};
struct string_id {  // a counted byte string; any byte values
  using value_type = std::string;
  using param_type = std::string_view;  // the message keeps its own copy of the bytes
  static constexpr FieldType type = FieldType::String;
};
struct ip6_id {  // an IPv6 address: 16 bytes, network order, held as a string's bytes
  using value_type = std::string;
  using param_type = std::string_view;
  static constexpr FieldType type = FieldType::Ip6;
};

// The bytes of a string field, held by its message: valid until that message
// is changed or destroyed. Reads as a string_view, and converts to a
// std::string where one is asked for.
class FieldBytes : public std::string_view {
 public:
  using std::string_view::string_view;
  constexpr FieldBytes() noexcept = default;
  constexpr FieldBytes(std::string_view v) noexcept : std::string_view(v) {}
  operator std::string() const { return std::string(data(), size()); }
};

struct Field {
  uint32_t id;
  FieldType type;
  uint32_t num = 0;  // u32, be32 and bool values
  FieldBytes str;    // string values
};

class message;
class FieldIndex;
struct SenderShare;

// Where the reply to a message goes. Each transport supplies its own; the
// permission bits are those the transport granted the sender.
//
// Lifetime idiom: a route is shared by the requests in flight, which may
// outlive their sender; a route reaches what it leads to (a stream, a
// client's reply queue) through a weak pointer, so once that is gone the
// reply is dropped, and nothing is nulled by hand.
class ReplyRoute {
 public:
  virtual ~ReplyRoute() = default;
  virtual void deliver(const message& request, message&& reply) = 0;
  virtual uint32_t permissions() const = 0;
  // What the sender has in flight, when a transport keeps it a share: work
  // done for the request joins its set (see InFlight::joinSender).
  virtual SenderShare* sender() const { return nullptr; }
};

class message {
 public:
  message() noexcept = default;
  // A copy takes exactly the room its fields and string bytes need.
  message(const message& o);
  message(message&& o) noexcept;
  message& operator=(const message& o);
  message& operator=(message&& o) noexcept;
  ~message() {
    if (block_) dropBlock();
  }

  // Absent fields, and fields of another type, yield the default: 0, false
  // or the empty string unless one is given.
  template <typename T>
  typename T::value_type get(uint32_t id, typename T::value_type def = {}) const {
    const Field* f = find(id);
    if (!f || f->type != T::type) return def;
    if constexpr (T::type == FieldType::String || T::type == FieldType::Ip6) {
      return std::string(f->str);
    } else if constexpr (T::type == FieldType::Bool) {
      return f->num != 0;
    } else {
      return f->num;
    }
  }

  // Replaces a field of the same id, whatever its type.
  template <typename T>
  void insert(uint32_t id, typename T::param_type value) {
    // Here the common case: a new field, with room left and no index to
    // keep; the rest out of line.
    const bool fresh = count_ < kScanLimit && !find(id);
    if constexpr (T::type == FieldType::String || T::type == FieldType::Ip6) {
      if (fresh && freeBytes() >= sizeof(Field) + value.size()) {
        new (fieldData() + count_) Field{id, T::type, 0, keep(value)};
        ++count_;
        return;
      }
      setString(id, value, T::type);
    } else {
      if (fresh) {
        if (freeBytes() < sizeof(Field)) grow(1, 0);
        new (fieldData() + count_) Field{id, T::type, static_cast<uint32_t>(value), {}};
        ++count_;
        return;
      }
      setNumber(id, T::type, static_cast<uint32_t>(value));
    }
  }

  bool has(uint32_t id) const { return find(id) != nullptr; }
  const Field* find(uint32_t id) const {
    if (index_) return findIndexed(id);
    // A handful of fields is the rule: a scan of one small array.
    const Field* f = fieldData();
    for (const Field* end = f + count_; f != end; ++f)
      if (f->id == id) return f;
    return nullptr;
  }
  void erase(uint32_t id);
  // In the order the fields were first inserted or decoded.
  std::span<const Field> fields() const { return {fieldData(), count_}; }
  bool empty() const { return count_ == 0; }

  const std::shared_ptr<ReplyRoute>& route() const { return route_; }
  void setRoute(std::shared_ptr<ReplyRoute> r) { route_ = std::move(r); }

  friend bool operator==(const message& a, const message& b);
  // Hands the decoded fields over in one step.
  friend std::optional<std::string> decodeMessage(const uint8_t* data, size_t size, message& out);
  // Sizes its output from the bytes held, without a pass over the fields.
  friend void encodeMessage(const message& msg, std::string& out);

  // Past this many fields, find() goes through a hash index. The decoder
  // builds one as it checks ids, and hands it over with the fields.
  static constexpr uint32_t kScanLimit = 16;
  struct IndexDeleter {
    void operator()(FieldIndex* index) const;
  };
  using IndexPtr = std::unique_ptr<FieldIndex, IndexDeleter>;

 private:
  // Fields and string bytes share one block: fields from the front, bytes
  // from the back. An empty message has none, so one kept for later (a reply
  // not yet built) costs only the object.
  Field* fieldData() const { return reinterpret_cast<Field*>(block_); }
  size_t freeBytes() const { return cap_ - count_ * sizeof(Field) - tail_; }
  size_t liveBytes() const;
  const Field* findIndexed(uint32_t id) const;
  Field* findMutable(uint32_t id) { return const_cast<Field*>(find(id)); }

  void setNumber(uint32_t id, FieldType type, uint32_t value);
  void setString(uint32_t id, std::string_view value, FieldType type);
  // A new field, u32 0, in room that must be there.
  Field& append(uint32_t id);
  // Copies bytes into the free room at the back, which must be there.
  FieldBytes keep(std::string_view bytes) {
    if (bytes.empty()) return {};
    tail_ += static_cast<uint32_t>(bytes.size());
    char* at = reinterpret_cast<char*>(block_) + cap_ - tail_;
    memcpy(at, bytes.data(), bytes.size());
    return {at, bytes.size()};
  }
  // Moves to a block of cap bytes, string bytes packed, wherever they were.
  void relocate(size_t cap);
  void grow(size_t moreFields, size_t moreBytes);
  // Takes fields whose strings may view memory outside the message, and
  // their index when there are many. An exact block when the result is
  // kept (a copy), a pooled one when it is as likely passing through.
  void assign(const Field* fields, uint32_t count, size_t stringBytes, IndexPtr index, bool exact);
  void takeFrom(message& o) noexcept;
  void dropBlock() noexcept;
  void release() noexcept;

  unsigned char* block_ = nullptr;
  uint32_t count_ = 0;
  uint32_t cap_ = 0;
  uint32_t tail_ = 0;  // bytes used at the back, some perhaps no longer referenced
  IndexPtr index_;
  std::shared_ptr<ReplyRoute> route_;
};

bool operator==(const Field& a, const Field& b);

// Types of the fields a decoder checks. The runtime declares its reserved
// fields; a service declares its own before it joins the bus.
void declareFieldType(uint32_t id, FieldType type);
std::optional<FieldType> declaredFieldType(uint32_t id);
std::string_view fieldTypeName(FieldType type);
// Pairs of fields a message may carry one of, never both (two ways to say
// one thing, such as an IPv4 and an IPv6 target). The inbound road refuses
// a message with both as a bad message.
void declareExclusiveFields(uint32_t a, uint32_t b);
std::optional<std::string> exclusiveFieldConflict(const message& msg);

}  // namespace mbus
