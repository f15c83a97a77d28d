#pragma once
// Target arguments as people write them, checked in full before anything is
// sent and expanded lazily: HOST or HOST:PORTS, where HOST is an IPv4
// address, a CIDR range (127.1.0.0/16), a last-octet range (127.0.1.10-200),
// a bracketed IPv6 address or range ([::1], [fd00::]/112) or a host name, and
// PORTS is 22, 22,80,443, 8000-8100 or a mix. A range holds at most 65,536
// addresses; targets come in argument order, each range in address order,
// ports ascending per address.
#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "support/ip_addr.hpp"

namespace cli {

// Code of the error line the client makes itself for a name that did not
// resolve. It never travels on the wire.
inline constexpr uint32_t ERR_UNRESOLVED = 0xff0006;

// The largest range one argument may name: a /16, or an IPv6 /112.
inline constexpr uint32_t kMaxRange = 65536;

struct PortRange {
  uint16_t first, last;
};

// One argument, checked but not expanded: memory does not grow with the
// number of targets it names.
struct TargetEntry {
  enum class Kind : uint8_t { V4, V6, Name };
  Kind kind = Kind::V4;
  uint32_t v4First = 0;  // host order
  support::IP6Addr v6First;
  uint32_t count = 1;  // addresses
  // A host name as written; once resolved kind is V4 or V6, or error says
  // why it did not resolve.
  std::string name;
  std::string error;
  std::vector<PortRange> ports;  // ascending, disjoint; empty for hosts alone
  uint64_t portCount() const;
  // Targets this argument stands for (one for a name that did not resolve).
  uint64_t size() const;
};

// One target. A name that did not resolve comes once, with its error. It
// keeps its argument alive: targets of a file outlive its lines.
struct Target {
  std::shared_ptr<const TargetEntry> entry;
  bool v6 = false;
  uint32_t address = 0;  // IPv4, network byte order
  support::IP6Addr address6;
  uint16_t port = 0;  // 0 for hosts without a port
  // As written for a name, else the address (IPv6 in brackets), then :port;
  // withAddress adds a resolved name's address: "name:22 (127.0.0.1)".
  std::string label(bool withAddress = false) const;
  const std::string& error() const;
};

// Parses one argument (withPorts: HOST:PORTS, else HOST alone); false with a
// one-line reason naming the argument on bad input.
bool parseTarget(std::string_view arg, bool withPorts, TargetEntry& out, std::string& error);
// One target argument of a command, from the command line or a file:
// HOST:PORTS, or for netbios an IPv4 HOST alone.
bool parseCommandTarget(std::string_view arg, bool netbios, TargetEntry& out, std::string& error);
// A port list alone: 22, 22,80,443, 8000-8100 or a mix, sorted and merged.
bool parsePorts(std::string_view text, std::vector<PortRange>& out);

// Arguments in order, each expanded as its targets are taken; an argument
// leaves the list once all its targets have been given.
class TargetList {
 public:
  void add(TargetEntry entry) {
    entries_.push_back(std::make_shared<TargetEntry>(std::move(entry)));
  }
  const std::deque<std::shared_ptr<TargetEntry>>& entries() const { return entries_; }
  bool empty() const { return entries_.empty(); }
  // Targets not given yet.
  uint64_t size() const;
  // The argument the next target comes from; null when none is left.
  const TargetEntry* front() const { return entries_.empty() ? nullptr : entries_.front().get(); }
  // The next target in order; false when all have been given.
  bool next(Target& out);

 private:
  std::deque<std::shared_ptr<TargetEntry>> entries_;
  uint64_t given_ = 0;   // targets of the front entry given so far
  uint32_t offset_ = 0;  // address within the front entry
  size_t range_ = 0;     // port range within the entry
  uint32_t port_ = 0;    // port within the range
};

// Every target of one argument, for tests and small lists.
bool expandHosts(std::string_view arg, std::vector<Target>& out, std::string& error);
bool expandTargets(std::string_view arg, std::vector<Target>& out, std::string& error);

}  // namespace cli
