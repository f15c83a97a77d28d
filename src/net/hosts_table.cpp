/*
 * Keeps a hosts file as lower-cased text with two tables: lines_ holds each line's addresses, and
 * names_ holds a view of each name into the text plus its line's index. find calls refresh, which
 * stats the file at most once per kRecheckMs. It calls load only when the inode, device, size or
 * modification time changed. load rebuilds both tables together with the text their views point
 * into.
 */
#include "net/hosts_table.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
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
  // "Example.COM." is searched as "example.com"; a lone dot finds nothing.
  if (!name.empty() && name.back() == '.') name.remove_suffix(1);
  if (name.empty() || names_.empty()) return nullptr;
  const std::string key = lowered(name);
  auto it = std::lower_bound(names_.begin(), names_.end(), std::string_view(key),
                             [](const Name& n, std::string_view k) { return n.name < k; });
  if (it == names_.end() || it->name != key) return nullptr;
  // The first address of each family, in file order.
  found_ = Entry{};
  for (; it != names_.end() && it->name == key; ++it) {
    const Entry& e = lines_[it->line];
    if (!found_.v4) found_.v4 = e.v4;
    if (!found_.v6) found_.v6 = e.v6;
  }
  return &found_;
}

void HostsTable::refresh(uint64_t nowMs) {
  // Unsigned: a nowMs below checkedAtMs_ wraps large and forces a recheck.
  if (checked_ && nowMs - checkedAtMs_ < kRecheckMs) return;
  checked_ = true;
  checkedAtMs_ = nowMs;
  struct stat now {};
  // A path that cannot be stat'ed compares as a zeroed stat: it loads once as empty, then waits
  // until the file appears.
  if (stat(path_.c_str(), &now) != 0) now = {};
  if (loads_ > 0 && sameFile(now, seen_)) return;
  seen_ = now;
  load();
}

void HostsTable::load() {
  ++loads_;
  names_.clear();
  lines_.clear();
  text_.clear();
  const int fd = open(path_.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return;
  struct stat st {};
  if (fstat(fd, &st) == 0 && st.st_size > 0)
    text_.reserve(std::min<size_t>(size_t(st.st_size), kMaxFileBytes));
  char buf[65536];
  ssize_t n;
  // The last read may pass kMaxFileBytes; the excess is cut just below.
  while (text_.size() < kMaxFileBytes && (n = read(fd, buf, sizeof buf)) > 0)
    text_.append(buf, size_t(n));
  close(fd);
  if (text_.size() > kMaxFileBytes) text_.resize(kMaxFileBytes);
  // Lowering the text once lets the views in names_ compare directly with lowered keys.
  for (char& c : text_) c = char(std::tolower(static_cast<unsigned char>(c)));

  // "ADDRESS NAME [ALIAS...]", '#' to the end of the line a comment.
  std::string_view rest(text_);
  while (!rest.empty()) {
    size_t end = rest.find('\n');
    std::string_view line = rest.substr(0, end);
    rest.remove_prefix(end == std::string_view::npos ? rest.size() : end + 1);
    if (size_t hash = line.find('#'); hash != std::string_view::npos) line = line.substr(0, hash);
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
        Entry e;
        e.v4 = support::IPAddr::parse(field);
        if (!e.v4) e.v6 = support::IP6Addr::parse(field);
        if (!e.v4 && !e.v6) break;  // not an address: the line is skipped
        lines_.push_back(e);
        continue;
      }
      // Names go to the line pushed last; a line whose address fails to parse breaks out before
      // any name.
      names_.push_back({field, uint32_t(lines_.size() - 1)});
    }
  }
  // Stable, so each run of equal names stays in file order and find takes the first address of
  // each family from the earliest line.
  std::stable_sort(names_.begin(), names_.end(),
                   [](const Name& a, const Name& b) { return a.name < b.name; });
}

}  // namespace net
