#include "cli/targets.hpp"

#include <algorithm>
#include <cctype>
#include <charconv>

#include "cli/escapes.hpp"

namespace cli {

namespace {

bool parseNumber(std::string_view s, uint32_t max, uint32_t& v) {
  if (s.empty() || s.size() > 10) return false;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  return ec == std::errc() && p == s.data() + s.size() && v <= max;
}

// The argument as it came, control bytes escaped and a long one cut: a
// reason is one short line.
std::string quoted(std::string_view s) {
  std::string q = "'";
  q += shownInput(s);
  q += '\'';
  return q;
}

// RFC 1123 host name: dot-separated labels of letters, digits and hyphens,
// none starting or ending with a hyphen; one trailing dot allowed. A last
// label of digits alone is a mistyped address, not a name.
bool isHostName(std::string_view s) {
  if (!s.empty() && s.back() == '.') s.remove_suffix(1);
  if (s.empty() || s.size() > 253) return false;
  std::string_view label;
  size_t start = 0;
  while (start <= s.size()) {
    const size_t dot = std::min(s.find('.', start), s.size());
    label = s.substr(start, dot - start);
    if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-')
      return false;
    for (char c : label)
      if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '-')) return false;
    start = dot + 1;
  }
  return !std::all_of(label.begin(), label.end(), [](char c) { return c >= '0' && c <= '9'; });
}

bool parseV4(std::string_view arg, TargetEntry& out, std::string& error) {
  const std::string what = quoted(arg);
  out.kind = TargetEntry::Kind::V4;
  out.count = 1;
  if (auto slash = arg.find('/'); slash != std::string_view::npos) {
    auto base = support::IPAddr::parse(arg.substr(0, slash));
    uint32_t bits;
    if (!base || !parseNumber(arg.substr(slash + 1), 32, bits)) {
      error = "bad address range " + what + " (expected ADDR/BITS, e.g. 127.1.0.0/16)";
      return false;
    }
    if (bits < 16) {
      error = "range " + what + " is larger than a /16";
      return false;
    }
    out.count = 1u << (32 - bits);
    out.v4First = base->host() & ~(out.count - 1);
  } else if (auto dash = arg.find('-'); dash != std::string_view::npos) {
    auto low = support::IPAddr::parse(arg.substr(0, dash));
    uint32_t last;
    if (!low || !parseNumber(arg.substr(dash + 1), 255, last) || last < (low->host() & 0xff)) {
      error = "bad address range " + what + " (expected A.B.C.X-Y with X <= Y <= 255)";
      return false;
    }
    out.v4First = low->host();
    out.count = last - (out.v4First & 0xff) + 1;
  } else {
    auto a = support::IPAddr::parse(arg);
    if (!a) {
      error = "bad address " + what + " (expected dotted IPv4, e.g. 127.0.0.1)";
      return false;
    }
    out.v4First = a->host();
  }
  return true;
}

// inner is the text between the brackets, with a prefix length inside or
// after them: [fd00::]/112 and [fd00::/112] both arrive as fd00::/112.
bool parseV6(std::string_view inner, std::string_view arg, TargetEntry& out, std::string& error) {
  out.kind = TargetEntry::Kind::V6;
  out.count = 1;
  uint32_t bits = 128;
  std::string_view text = inner;
  if (auto slash = inner.find('/'); slash != std::string_view::npos) {
    text = inner.substr(0, slash);
    if (!parseNumber(inner.substr(slash + 1), 128, bits)) {
      error = "bad IPv6 range " + quoted(arg) + " (expected [ADDR]/BITS, e.g. [fd00::]/112)";
      return false;
    }
  }
  auto a = support::IP6Addr::parse(text);
  if (!a) {
    error = "bad IPv6 address " + quoted(arg) + " (expected e.g. [::1])";
    return false;
  }
  if (bits < 112) {
    error = "IPv6 range " + quoted(arg) + " is larger than 65,536 addresses (at most a /112)";
    return false;
  }
  out.count = 1u << (128 - bits);
  // The host bits, all within the last two bytes, cleared.
  const uint32_t mask = out.count - 1;
  a->bytes[14] &= static_cast<uint8_t>(~(mask >> 8));
  a->bytes[15] &= static_cast<uint8_t>(~mask);
  out.v6First = *a;
  return true;
}

bool parseHost(std::string_view host, std::string_view arg, TargetEntry& out, std::string& error) {
  if (!host.empty() && host.front() == '[') {
    const size_t close = host.find(']');
    if (close == std::string_view::npos || (close + 1 < host.size() && host[close + 1] != '/')) {
      error = "bad IPv6 address " + quoted(arg) + " (expected e.g. [::1] or [fd00::]/112)";
      return false;
    }
    std::string inner(host.substr(1, close - 1));
    inner.append(host.substr(close + 1));
    return parseV6(inner, arg, out, error);
  }
  if (host.find(':') != std::string_view::npos) {
    error = "bad target " + quoted(arg) + " (IPv6 addresses go in brackets, e.g. [::1]:22)";
    return false;
  }
  // Digits, dots, slashes and hyphens alone are an address or a range,
  // however mistyped; anything else that fits the rules is a name.
  const bool addressLike = host.find_first_not_of("0123456789./-") == std::string_view::npos;
  if (!addressLike && isHostName(host)) {
    out.kind = TargetEntry::Kind::Name;
    out.name = host;
    if (out.name.back() == '.') out.name.pop_back();
    out.count = 1;
    return true;
  }
  return parseV4(host, out, error);
}

}  // namespace

bool parsePorts(std::string_view text, std::vector<PortRange>& out) {
  std::vector<PortRange> ranges;
  while (true) {
    const size_t comma = std::min(text.find(','), text.size());
    const std::string_view item = text.substr(0, comma);
    const size_t dash = item.find('-');
    uint32_t first, last;
    if (!parseNumber(item.substr(0, dash), 65535, first) || first == 0) return false;
    last = first;
    if (dash != std::string_view::npos &&
        (!parseNumber(item.substr(dash + 1), 65535, last) || last < first))
      return false;
    ranges.push_back({static_cast<uint16_t>(first), static_cast<uint16_t>(last)});
    if (comma == text.size()) break;
    text.remove_prefix(comma + 1);
  }
  // Ascending and each port once, however they were written.
  std::sort(ranges.begin(), ranges.end(),
            [](const PortRange& a, const PortRange& b) { return a.first < b.first; });
  out.clear();
  for (const PortRange& r : ranges) {
    if (!out.empty() && r.first <= uint32_t{out.back().last} + 1)
      out.back().last = std::max(out.back().last, r.last);
    else
      out.push_back(r);
  }
  return true;
}

bool parseTarget(std::string_view arg, bool withPorts, TargetEntry& out, std::string& error) {
  out = TargetEntry{};
  while (!arg.empty() && std::isspace(static_cast<unsigned char>(arg.back()))) arg.remove_suffix(1);
  while (!arg.empty() && std::isspace(static_cast<unsigned char>(arg.front())))
    arg.remove_prefix(1);
  std::string_view host = arg;
  if (withPorts) {
    // The port list follows the first colon, outside the brackets of an
    // IPv6 address.
    const bool bracketed = !arg.empty() && arg.front() == '[';
    const size_t close = bracketed ? arg.find(']') : 0;
    if (close == std::string_view::npos) {
      error = "bad IPv6 address " + quoted(arg) + " (expected e.g. [::1]:22)";
      return false;
    }
    const size_t colon = arg.find(':', close);
    if (colon == std::string_view::npos || colon + 1 == arg.size()) {
      error = "bad target " + quoted(arg) +
              " (expected HOST:PORTS, e.g. 127.0.0.1:22, [::1]:22,80 or host:8000-8100)";
      return false;
    }
    host = arg.substr(0, colon);
    const std::string_view ports = arg.substr(colon + 1);
    if (!bracketed && ports.find(':') != std::string_view::npos) {
      error = "bad target " + quoted(arg) + " (IPv6 addresses go in brackets, e.g. [::1]:22)";
      return false;
    }
    if (!parsePorts(ports, out.ports)) {
      error = "bad target " + quoted(arg) + ": bad port list " + quoted(ports) +
              " (expected ports 1-65535: 22, 22,80,443, 8000-8100 or a mix)";
      return false;
    }
  }
  if (host.empty()) {
    error = "bad address " + quoted(arg) + " (expected dotted IPv4, [IPv6] or a host name)";
    return false;
  }
  return parseHost(host, arg, out, error);
}

bool parseCommandTarget(std::string_view arg, bool netbios, TargetEntry& out, std::string& error) {
  if (!parseTarget(arg, !netbios, out, error)) {
    // What reads as HOST:PORTS is a port too many, not a bad address.
    TargetEntry withPort;
    std::string unused;
    if (netbios && parseTarget(arg, true, withPort, unused))
      error = "bad host " + quoted(arg) + ": netbios takes a HOST alone, without a port";
    return false;
  }
  if (netbios && out.kind == TargetEntry::Kind::V6) {
    error = "netbios is IPv4 only: " + quoted(arg);
    return false;
  }
  return true;
}

uint64_t TargetEntry::portCount() const {
  uint64_t n = 0;
  for (const PortRange& r : ports) n += uint64_t{r.last} - r.first + 1;
  return ports.empty() ? 1 : n;
}

uint64_t TargetEntry::size() const {
  if (!error.empty()) return 1;
  return uint64_t{count} * portCount();
}

std::string Target::label(bool withAddress) const {
  // Appended in place: "literal" + a temporary string makes GCC 12 at -O3
  // warn (-Wrestrict) about an overlap that cannot happen.
  std::string s;
  const bool named = entry && !entry->name.empty();
  const std::string shown = v6 ? address6.str() : support::IPAddr{address}.str();
  if (named) {
    s = entry->name;
  } else if (v6) {
    s += '[';
    s += shown;
    s += ']';
  } else {
    s = shown;
  }
  if (port) {
    s += ':';
    s += std::to_string(port);
  } else if (named && !entry->error.empty() && !entry->ports.empty()) {
    // A name that did not resolve stands for all its ports at once.
    char sep = ':';
    for (const PortRange& r : entry->ports) {
      s += sep;
      s += std::to_string(r.first);
      if (r.last != r.first) {
        s += '-';
        s += std::to_string(r.last);
      }
      sep = ',';
    }
  }
  if (withAddress && named && entry->error.empty()) {
    s += " (";
    s += shown;
    s += ')';
  }
  return s;
}

const std::string& Target::error() const {
  static const std::string none;
  return entry ? entry->error : none;
}

uint64_t TargetList::size() const {
  uint64_t n = 0;
  for (const auto& s : entries_) n += s->size();
  return n - given_;
}

bool TargetList::next(Target& out) {
  if (entries_.empty()) return false;
  out = Target{};
  out.entry = entries_.front();
  const TargetEntry& s = *entries_.front();
  ++given_;
  auto done = [this] {
    entries_.pop_front();
    given_ = 0;
    return true;
  };
  if (!s.error.empty()) return done();  // one line for a name that did not resolve
  if (s.kind == TargetEntry::Kind::V6) {
    out.v6 = true;
    out.address6 = s.v6First.plus(offset_);
  } else {
    out.address = support::IPAddr::fromHost(s.v4First + offset_).be;
  }
  if (!s.ports.empty()) {
    out.port = static_cast<uint16_t>(s.ports[range_].first + port_);
    if (s.ports[range_].first + port_ < s.ports[range_].last) {
      ++port_;
      return true;
    }
    port_ = 0;
    if (++range_ < s.ports.size()) return true;
    range_ = 0;
  }
  if (++offset_ < s.count) return true;
  offset_ = 0;
  return done();
}

namespace {

bool expandInto(std::string_view arg, bool withPorts, std::vector<Target>& out,
                std::string& error) {
  TargetList list;
  TargetEntry entry;
  if (!parseTarget(arg, withPorts, entry, error)) return false;
  if (entry.kind == TargetEntry::Kind::Name) {
    error = "'" + entry.name + "' is a host name: resolved only when probes run";
    return false;
  }
  list.add(std::move(entry));
  for (Target t; list.next(t);) out.push_back(t);
  return true;
}

}  // namespace

bool expandHosts(std::string_view arg, std::vector<Target>& out, std::string& error) {
  return expandInto(arg, false, out, error);
}

bool expandTargets(std::string_view arg, std::vector<Target>& out, std::string& error) {
  return expandInto(arg, true, out, error);
}

}  // namespace cli
