#pragma once
// Expansion of the address arguments: a single address, a CIDR range
// (127.1.0.0/16) or a last-octet range (127.0.1.10-200), in address order.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace cli {

// The largest range one argument may name: a /16.
inline constexpr uint32_t kMaxRange = 65536;

struct Target {
  uint32_t address;  // network byte order
  uint16_t port;     // 0 for hosts without a port
  std::string label() const;
};

// Appends the hosts of one ADDR argument; false with a reason on bad input.
bool expandHosts(std::string_view arg, std::vector<Target>& out, std::string& error);
// Appends the targets of one ADDR:PORT argument.
bool expandTargets(std::string_view arg, std::vector<Target>& out, std::string& error);

}  // namespace cli
