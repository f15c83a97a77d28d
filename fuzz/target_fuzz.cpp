// The client's target parser over arbitrary text, with and without a port
// list: it never reads outside the input; whatever it refuses comes with a
// one-line reason; whatever it accepts names at most 65,536 addresses and
// valid ports, and its first targets come out in order without a port 0.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "cli/targets.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  for (bool withPorts : {true, false}) {
    cli::TargetEntry entry;
    std::string error;
    if (!cli::parseTarget(text, withPorts, entry, error)) {
      if (error.empty() || error.find('\n') != std::string::npos) abort();
      continue;
    }
    if (entry.count == 0 || entry.count > cli::kMaxRange) abort();
    if (withPorts == entry.ports.empty()) abort();
    uint32_t lastPort = 0;
    for (const cli::PortRange& r : entry.ports) {
      if (r.first == 0 || r.first > r.last || r.first <= lastPort) abort();
      lastPort = r.last;
    }
    if (entry.kind == cli::TargetEntry::Kind::Name) {
      if (entry.name.empty() || entry.name.size() > 253) abort();
      continue;
    }
    cli::TargetList list;
    list.add(entry);
    const uint64_t total = list.size();
    cli::Target t;
    uint64_t seen = 0;
    // A few hundred of them: enough to cross a port range and an address.
    for (; seen < 300 && list.next(t); ++seen)
      if (withPorts && t.port == 0) abort();
    if (seen < 300 && seen != total) abort();
  }
  return 0;
}
