#include "support/ip_addr.hpp"

#include <arpa/inet.h>

#include <charconv>

namespace support {

std::string IPAddr::str() const {
  char buf[INET_ADDRSTRLEN];
  in_addr a{be};
  inet_ntop(AF_INET, &a, buf, sizeof buf);
  return buf;
}

std::optional<IPAddr> IPAddr::parse(std::string_view text) {
  uint32_t host = 0;
  const char* p = text.data();
  const char* end = p + text.size();
  for (int part = 0; part < 4; ++part) {
    if (part > 0) {
      if (p == end || *p != '.') return std::nullopt;
      ++p;
    }
    if (p == end || *p < '0' || *p > '9') return std::nullopt;
    unsigned v = 0;
    auto [next, ec] = std::from_chars(p, end, v);
    if (ec != std::errc() || v > 255 || next - p > 3) return std::nullopt;
    host = host << 8 | v;
    p = next;
  }
  if (p != end) return std::nullopt;
  return fromHost(host);
}

uint32_t IPAddr::host() const {
  return ntohl(be);
}
IPAddr IPAddr::fromHost(uint32_t host) {
  return IPAddr{htonl(host)};
}

}  // namespace support
