#pragma once
#include <netinet/in.h>
#include <sys/socket.h>

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace support {

// IPv4 address held in network byte order, as sockets and messages carry it.
struct IPAddr {
  uint32_t be = 0;

  // Dotted decimal, e.g. "127.0.0.1".
  std::string str() const;
  // Parses strict dotted decimal (four parts, each 0-255, no extra text).
  static std::optional<IPAddr> parse(std::string_view text);
  // Host-order value, for arithmetic over ranges.
  uint32_t host() const;
  static IPAddr fromHost(uint32_t host);
};

// IPv6 address: 16 bytes in network order, as sockets and FLD_ADDRESS6 carry it.
struct IP6Addr {
  std::array<uint8_t, 16> bytes{};

  // RFC 5952 text, e.g. "::1" (no brackets).
  std::string str() const;
  // Any text inet_pton takes for AF_INET6 (no brackets, no zone).
  static std::optional<IP6Addr> parse(std::string_view text);
  // From exactly 16 bytes.
  static std::optional<IP6Addr> fromBytes(std::string_view raw);
  std::string_view raw() const { return {reinterpret_cast<const char*>(bytes.data()), 16}; }
  // This address plus n, carried across the bytes (ranges are small).
  IP6Addr plus(uint32_t n) const;
  friend bool operator==(const IP6Addr&, const IP6Addr&) = default;
};

// A socket address of either family, ready for connect or sendto.
class Endpoint {
 public:
  Endpoint(IPAddr a, uint16_t port);
  Endpoint(const IP6Addr& a, uint16_t port);
  int family() const { return storage_.ss_family; }
  const sockaddr* addr() const { return reinterpret_cast<const sockaddr*>(&storage_); }
  socklen_t length() const { return length_; }
  // "127.0.0.1" or "::1", without the port.
  std::string addressText() const;

 private:
  sockaddr_storage storage_{};
  socklen_t length_ = 0;
};

}  // namespace support
