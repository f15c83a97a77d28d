#include "cli/targets.hpp"

#include <charconv>

#include "support/ip_addr.hpp"

namespace cli {

namespace {
bool parseNumber(std::string_view s, uint32_t max, uint32_t& v) {
  if (s.empty() || s.size() > 10) return false;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  return ec == std::errc() && p == s.data() + s.size() && v <= max;
}
}  // namespace

std::string Target::label() const {
  // Appended in place: "literal" + a temporary string makes GCC 12 at -O3
  // warn (-Wrestrict) about an overlap that cannot happen.
  std::string s = support::IPAddr{address}.str();
  if (port) {
    s += ':';
    s += std::to_string(port);
  }
  return s;
}

bool expandHosts(std::string_view arg, std::vector<Target>& out, std::string& error) {
  uint32_t first, count = 1;
  std::string what = "'";
  what.append(arg);
  what += '\'';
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
    count = 1u << (32 - bits);
    first = base->host() & ~(count - 1);
  } else if (auto dash = arg.find('-'); dash != std::string_view::npos) {
    auto low = support::IPAddr::parse(arg.substr(0, dash));
    uint32_t last;
    if (!low || !parseNumber(arg.substr(dash + 1), 255, last) || last < (low->host() & 0xff)) {
      error = "bad address range " + what + " (expected A.B.C.X-Y with X <= Y <= 255)";
      return false;
    }
    first = low->host();
    count = last - (first & 0xff) + 1;
  } else {
    auto a = support::IPAddr::parse(arg);
    if (!a) {
      error = "bad address " + what + " (expected dotted IPv4, e.g. 127.0.0.1)";
      return false;
    }
    first = a->host();
  }
  for (uint32_t i = 0; i < count; ++i)
    out.push_back(Target{support::IPAddr::fromHost(first + i).be, 0});
  return true;
}

bool expandTargets(std::string_view arg, std::vector<Target>& out, std::string& error) {
  const auto colon = arg.rfind(':');
  uint32_t port;
  if (colon == std::string_view::npos || !parseNumber(arg.substr(colon + 1), 65535, port) ||
      port == 0) {
    error = "bad target '" + std::string(arg) + "' (expected ADDR:PORT with port 1-65535)";
    return false;
  }
  const size_t from = out.size();
  if (!expandHosts(arg.substr(0, colon), out, error)) return false;
  for (size_t i = from; i < out.size(); ++i) out[i].port = static_cast<uint16_t>(port);
  return true;
}

}  // namespace cli
