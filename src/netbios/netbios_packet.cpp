#include "netbios/netbios_packet.hpp"

#include <cstring>

#include "mbus/diagnostics.hpp"

namespace {

constexpr int kHeaderSize = 12;
constexpr int kNameEnd = 12 + kNodeStatusNameSize;  // 46: RR_TYPE follows
constexpr int kRdataOffset = 56;                    // after TTL and RDLENGTH
constexpr int kEntrySize = 18;
constexpr int kUnitIdSize = 6;
constexpr uint16_t kTypeNbstat = 0x0021;
constexpr uint16_t kClassIn = 0x0001;

uint16_t be16(const uint8_t* p) {
  return static_cast<uint16_t>(p[0] << 8 | p[1]);
}

void reject(const char* what) {
  mbus::remoteDiag("NETBIOS") << "NETBIOS: " << what;
}

}  // namespace

bool NetbiosPacket::parseStatusResponse() {
  // Each field is read only after the length check that covers it.
  if (size < kHeaderSize) {
    reject("too small");
    return false;
  }
  if (!(data[2] & 0x80)) {
    reject("not a response");
    return false;
  }
  if (data[2] & 0x78) {
    reject("not a name query");
    return false;
  }
  if (const unsigned rcode = data[3] & 0x0f; rcode != 0) {
    mbus::remoteDiag("NETBIOS") << "NETBIOS: "
                                << "error " << rcode;
    return false;
  }
  if (be16(data + 4) != 0) return false;  // QDCOUNT: a question, not an answer
  if (be16(data + 6) == 0) {
    reject("no answer");
    return false;
  }
  if (size < kNameEnd) return false;
  if (std::memcmp(data + kHeaderSize, kNodeStatusName, kNodeStatusNameSize) != 0) {
    reject("bad name");
    return false;
  }
  if (size < kRdataOffset) return false;
  if (be16(data + 46) != kTypeNbstat) {
    reject("bad type");
    return false;
  }
  if (be16(data + 48) != kClassIn) {
    reject("bad class");
    return false;
  }
  const int rdLength = be16(data + 54);
  if (rdLength == 0 || rdLength > size - kRdataOffset) return false;

  const int numNames = data[kRdataOffset];
  int budget = rdLength - 1;
  const uint8_t* entry = data + kRdataOffset + 1;
  // Every entry is held against RDLENGTH, even after both names are found.
  for (int i = 0; i < numNames; ++i, entry += kEntrySize, budget -= kEntrySize) {
    if (budget < kEntrySize) return false;
    const bool isGroup = entry[16] & 0x80;
    std::string& target = isGroup ? group : name;
    if (target.empty()) target = cleanName(entry);
  }
  const auto* table = reinterpret_cast<const char*>(data + kRdataOffset + 1);
  nameTable = std::string_view(table, static_cast<size_t>(numNames) * kEntrySize);
  // The statistics start with the unit id; it is kept only when RDLENGTH
  // covers it, and its absence rejects nothing.
  if (budget >= kUnitIdSize)
    unitId = std::string_view(reinterpret_cast<const char*>(entry), kUnitIdSize);
  return true;
}

std::string NetbiosPacket::cleanName(const uint8_t* raw16) {
  size_t n = 16;
  while (n > 0 && raw16[n - 1] == 0x00) --n;
  while (n > 0 && raw16[n - 1] == 0x20) --n;
  if (n > 0 && raw16[0] == 0x01) return {};
  return std::string(reinterpret_cast<const char*>(raw16), n);
}

std::array<uint8_t, kNodeStatusQuerySize> NetbiosPacket::statusQuery(uint32_t id) {
  std::array<uint8_t, kNodeStatusQuerySize> q{};
  q[0] = static_cast<uint8_t>(id >> 8);
  q[1] = static_cast<uint8_t>(id);
  // Flags 0: a plain query, no broadcast, no recursion.
  q[5] = 1;  // QDCOUNT
  std::memcpy(q.data() + 12, kNodeStatusName, kNodeStatusNameSize);
  q[46] = 0x00;
  q[47] = 0x21;  // NBSTAT
  q[48] = 0x00;
  q[49] = 0x01;  // IN
  return q;
}
