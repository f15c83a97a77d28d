#pragma once
// The hosts file (/etc/hosts) as a table in memory, read once and again only
// when the file changes: its inode, size and modification time are looked at
// no more than once a second. A lookup then costs a hash probe however large
// the file is, where reading the file for each name (as c-ares does) costs
// the loop milliseconds a name.
#include <sys/stat.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/ip_addr.hpp"

namespace net {

class HostsTable {
 public:
  // The first IPv4 and the first IPv6 address the file gives a name.
  struct Entry {
    std::optional<support::IPAddr> v4;
    std::optional<support::IP6Addr> v6;
  };

  // Bytes of the file read at most; the rest of a larger file is left out.
  static constexpr size_t kMaxFileBytes = 16u << 20;
  // How long the file is trusted unchanged before it is looked at again.
  static constexpr uint64_t kRecheckMs = 1000;

  explicit HostsTable(std::string path = "/etc/hosts") : path_(std::move(path)) {}

  // The entry of name (any case; a final dot is ignored), or null when the
  // file does not name it; valid until the next call. nowMs is a monotonic
  // clock.
  const Entry* find(std::string_view name, uint64_t nowMs);
  // Times the file was read, for tests.
  unsigned loads() const { return loads_; }

 private:
  void refresh(uint64_t nowMs);
  void load();

  std::string path_;
  // The file's text, lower-cased, and one record per name in it, sorted by
  // name (file order kept among equal names): no allocation per name, so a
  // block list of a few megabytes loads in one pass and a sort.
  struct Name {
    std::string_view name;  // into text_
    uint32_t line;          // into lines_
  };
  std::string text_;
  std::vector<Entry> lines_;  // the addresses, one per line
  std::vector<Name> names_;
  Entry found_;
  bool checked_ = false;
  uint64_t checkedAtMs_ = 0;
  // What the file was when last read; a file that cannot be read is empty.
  struct stat seen_ {};
  unsigned loads_ = 0;
};

}  // namespace net
