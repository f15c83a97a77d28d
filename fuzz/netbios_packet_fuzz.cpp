// Feeds arbitrary datagrams to the node-status decoder. The sanitizers catch
// any read outside the datagram; the checks below catch results that no
// datagram can justify.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <iostream>
#include <streambuf>
#include <vector>

#include "netbios/netbios_packet.hpp"
#include "quiet_output.hpp"

namespace {

// Swallows the decoder's diagnostic lines so the run is not drowned in them;
// they are still formatted, so that code is exercised too.
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  silenceStandardOutput();

  // The socket never hands over more than its 4096-byte buffer.
  if (size > 4096) return 0;
  // A copy of exactly the datagram's size, so one byte further is caught.
  std::vector<uint8_t> datagram(data, data + size);
  NetbiosPacket packet(datagram.data(), static_cast<int32_t>(datagram.size()));
  const bool accepted = packet.parseStatusResponse();
  if (accepted) {
    if (size < 57 || packet.name.size() > 16 || packet.group.size() > 16) std::abort();
    if (!packet.name.empty() && packet.name[0] == '\x01') std::abort();
    // The whole table and the unit id are views inside the datagram, the
    // table NUM_NAMES entries long, the unit id 6 bytes or absent.
    const auto* begin = reinterpret_cast<const char*>(datagram.data());
    const auto* end = begin + size;
    if (packet.nameTable.size() != 18u * datagram[56]) std::abort();
    if (packet.nameTable.data() != begin + 57) std::abort();
    if (packet.unitId.size() != 0 && packet.unitId.size() != 6) std::abort();
    if (!packet.unitId.empty() && (packet.unitId.data() != begin + 57 + packet.nameTable.size() ||
                                   packet.unitId.data() + 6 > end))
      std::abort();
  }
  return 0;
}
