#include "cli/call_fields.hpp"

#include <charconv>

#include "cli/escapes.hpp"
#include "support/ip_addr.hpp"

namespace cli {

namespace {
bool parseU32(std::string_view s, uint32_t& v) {
  int base = 10;
  if (s.size() > 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
    s.remove_prefix(2);
    base = 16;
  }
  if (s.empty()) return false;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v, base);
  return ec == std::errc() && p == s.data() + s.size();
}
}  // namespace

bool parseCallField(std::string_view arg, mbus::message& msg, std::string& error) {
  const auto eq = arg.find('=');
  uint32_t id;
  if (eq == std::string_view::npos || !parseU32(arg.substr(0, eq), id)) {
    error = "bad field '" + std::string(arg) + "' (expected ID=VALUE, ID decimal or 0x hex)";
    return false;
  }
  const std::string_view value = arg.substr(eq + 1);
  const std::string field = "field " + std::string(arg.substr(0, eq));
  uint32_t number;
  if (value == "true" || value == "false") {
    msg.insert<mbus::bool_id>(id, value == "true");
  } else if (auto ip = support::IPAddr::parse(value)) {
    msg.insert<mbus::be32_id>(id, ip->be);
  } else if (value.size() > 2 && value.front() == '[' && value.back() == ']') {
    auto ip6 = support::IP6Addr::parse(value.substr(1, value.size() - 2));
    if (!ip6) {
      error = field + ": bad IPv6 address '" + std::string(value) + "'";
      return false;
    }
    msg.insert<mbus::ip6_id>(id, ip6->raw());
  } else if (parseU32(value, number)) {
    msg.insert<mbus::u32_id>(id, number);
  } else if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') &&
             value.back() == value.front()) {
    std::string why;
    auto bytes = decodeEscapes(value.substr(1, value.size() - 2), why);
    if (!bytes) {
      error = field + ": " + why;
      return false;
    }
    msg.insert<mbus::string_id>(id, std::move(*bytes));
  } else {
    error = field + ": value '" + std::string(value) +
            "' is not a 32-bit number, true/false, an IPv4 address, a bracketed IPv6 address or a "
            "quoted string";
    return false;
  }
  return true;
}

}  // namespace cli
