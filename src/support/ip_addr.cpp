/*
 * Converts IPv4 and IPv6 addresses between text, bytes and host-order numbers, and builds the
 * socket addresses that connect and sendto take. IPv4 text is written and read by hand, while IPv6
 * text goes through inet_ntop and inet_pton.
 */
#include "support/ip_addr.hpp"

#include <arpa/inet.h>

#include <charconv>
#include <cstring>

namespace support {

std::string IPAddr::str() const {
  // Written out by hand: inet_ntop goes through sprintf, which shows in the
  // profile of a sweep that labels every reply.
  const auto* b = reinterpret_cast<const unsigned char*>(&be);
  char buf[INET_ADDRSTRLEN];  // at most 4 x 3 digits and 3 dots
  char* at = buf;
  for (int i = 0; i < 4; ++i) {
    if (i > 0) *at++ = '.';
    const unsigned v = b[i];
    // Leading zeros are left out: 205 writes "2", "0", "5", while 7 writes only "7".
    if (v >= 100) *at++ = static_cast<char>('0' + v / 100);
    if (v >= 10) *at++ = static_cast<char>('0' + v / 10 % 10);
    *at++ = static_cast<char>('0' + v % 10);
  }
  return std::string(buf, at);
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
    // Each part must start with a digit, so an empty part such as "1..2.3" fails here.
    if (p == end || *p < '0' || *p > '9') return std::nullopt;
    unsigned v = 0;
    auto [next, ec] = std::from_chars(p, end, v);
    // The three-digit cap rejects forms such as "0001", which from_chars would read as 1. A value
    // over 255, or too large for unsigned, also fails.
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

namespace support {

std::string IP6Addr::str() const {
  char buf[INET6_ADDRSTRLEN];
  inet_ntop(AF_INET6, bytes.data(), buf, sizeof buf);
  return buf;
}

std::optional<IP6Addr> IP6Addr::parse(std::string_view text) {
  // Text this long cannot be an IPv6 address, so it is turned away before being copied.
  if (text.empty() || text.size() >= INET6_ADDRSTRLEN) return std::nullopt;
  const std::string z(text);  // inet_pton wants a terminated string
  IP6Addr a;
  if (inet_pton(AF_INET6, z.c_str(), a.bytes.data()) != 1) return std::nullopt;
  return a;
}

std::optional<IP6Addr> IP6Addr::fromBytes(std::string_view raw) {
  if (raw.size() != 16) return std::nullopt;
  IP6Addr a;
  memcpy(a.bytes.data(), raw.data(), 16);
  return a;
}

// The sum is added from the last byte back. For ...::ff plus 1, byte 15 becomes 0 and a carry of 1
// goes to byte 14. A carry out of byte 0 is dropped, so the sum wraps.
IP6Addr IP6Addr::plus(uint32_t n) const {
  IP6Addr r = *this;
  uint64_t carry = n;
  for (int i = 15; i >= 0 && carry; --i) {
    carry += r.bytes[i];
    r.bytes[i] = static_cast<uint8_t>(carry & 0xff);
    carry >>= 8;
  }
  return r;
}

Endpoint::Endpoint(IPAddr a, uint16_t port) {
  auto* sa = reinterpret_cast<sockaddr_in*>(&storage_);
  sa->sin_family = AF_INET;
  sa->sin_port = htons(port);
  sa->sin_addr.s_addr = a.be;
  length_ = sizeof(sockaddr_in);
}

Endpoint::Endpoint(const IP6Addr& a, uint16_t port) {
  auto* sa = reinterpret_cast<sockaddr_in6*>(&storage_);
  sa->sin6_family = AF_INET6;
  sa->sin6_port = htons(port);
  memcpy(&sa->sin6_addr, a.bytes.data(), 16);
  length_ = sizeof(sockaddr_in6);
}

std::string Endpoint::addressText() const {
  // Any family other than AF_INET6 is read as IPv4.
  if (family() == AF_INET6) {
    IP6Addr a;
    memcpy(a.bytes.data(), &reinterpret_cast<const sockaddr_in6*>(&storage_)->sin6_addr, 16);
    return a.str();
  }
  return IPAddr{reinterpret_cast<const sockaddr_in*>(&storage_)->sin_addr.s_addr}.str();
}

}  // namespace support
