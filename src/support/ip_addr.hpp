#pragma once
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

}  // namespace support
