#pragma once
// RFC 1002 node status: the query the resolver sends and the decoding of the
// answer. A view lives on the stack for one datagram; it never reads outside
// the size it was given.
#include <array>
#include <cstdint>
#include <string>
#include <string_view>

// The question name of every query and the RR_NAME every answer must carry:
// length byte 0x20, the first-level encoding of "*" padded with zero bytes,
// and the zero byte that ends the name.
inline constexpr char kNodeStatusName[] = " CKAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA";  // + its NUL
inline constexpr int kNodeStatusNameSize = 34;
inline constexpr int kNodeStatusQuerySize = 50;

class NetbiosPacket {
 public:
  NetbiosPacket(const uint8_t* data, int32_t size) : data(data), size(size) {}

  // True when the datagram is a node status response; name and group then
  // hold the first usable unique and group names (either may be empty).
  // False when it is rejected (one "NETBIOS: " line written) or dropped.
  bool parseStatusResponse();

  // A raw 16-byte name without trailing zero bytes, then without trailing
  // blanks; empty when it starts with 0x01.
  static std::string cleanName(const uint8_t* raw16);

  // The 50-byte node status request carrying the low 16 bits of id.
  static std::array<uint8_t, kNodeStatusQuerySize> statusQuery(uint32_t id);

  const uint8_t* data;
  int32_t size;
  std::string name;
  std::string group;
  // Of an accepted answer, views into data (valid as long as it is): all
  // NUM_NAMES entries as they came (18 bytes each), and the unit id (MAC
  // address), the first 6 bytes after them, when RDLENGTH holds them (else
  // empty).
  std::string_view nameTable;
  std::string_view unitId;
};
