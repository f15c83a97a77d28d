#include "net/hosts_table.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cctype>

namespace net {

namespace {

std::string lowered(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = char(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

bool sameFile(const struct stat& a, const struct stat& b) {
  return a.st_ino == b.st_ino && a.st_dev == b.st_dev && a.st_size == b.st_size &&
         a.st_mtim.tv_sec == b.st_mtim.tv_sec && a.st_mtim.tv_nsec == b.st_mtim.tv_nsec;
}

bool isSpace(char c) {
  return c == ' ' || c == '\t' || c == '\r';
}

}  // namespace

const HostsTable::Entry* HostsTable::find(std::string_view name, uint64_t nowMs) {
  refresh(nowMs);
  if (!name.empty() && name.back() == '.') name.remove_suffix(1);
  if (name.empty() || entries_.empty()) return nullptr;
  auto it = entries_.find(lowered(name));
  return it == entries_.end() ? nullptr : &it->second;
}

void HostsTable::refresh(uint64_t nowMs) {
  if (checked_ && nowMs - checkedAtMs_ < kRecheckMs) return;
  checked_ = true;
  checkedAtMs_ = nowMs;
  struct stat now {};
  if (stat(path_.c_str(), &now) != 0) now = {};
  if (loads_ > 0 && sameFile(now, seen_)) return;
  seen_ = now;
  load();
}

void HostsTable::load() {
  ++loads_;
  entries_.clear();
  const int fd = open(path_.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return;
  std::string text;
  char buf[65536];
  ssize_t n;
  while (text.size() < kMaxFileBytes && (n = read(fd, buf, sizeof buf)) > 0)
    text.append(buf, size_t(n));
  close(fd);
  if (text.size() > kMaxFileBytes) text.resize(kMaxFileBytes);

  // "ADDRESS NAME [ALIAS...]", '#' to the end of the line a comment.
  std::string_view rest(text);
  while (!rest.empty()) {
    size_t end = rest.find('\n');
    std::string_view line = rest.substr(0, end);
    rest.remove_prefix(end == std::string_view::npos ? rest.size() : end + 1);
    if (size_t hash = line.find('#'); hash != std::string_view::npos) line = line.substr(0, hash);
    std::optional<support::IPAddr> v4;
    std::optional<support::IP6Addr> v6;
    bool first = true;
    while (!line.empty()) {
      while (!line.empty() && isSpace(line.front())) line.remove_prefix(1);
      size_t len = 0;
      while (len < line.size() && !isSpace(line[len])) ++len;
      if (len == 0) break;
      const std::string_view field = line.substr(0, len);
      line.remove_prefix(len);
      if (first) {
        first = false;
        v4 = support::IPAddr::parse(field);
        if (!v4) v6 = support::IP6Addr::parse(field);
        if (!v4 && !v6) break;  // not an address: the line is skipped
        continue;
      }
      Entry& e = entries_[lowered(field)];
      if (v4 && !e.v4) e.v4 = v4;
      if (v6 && !e.v6) e.v6 = v6;
    }
  }
}

}  // namespace net
