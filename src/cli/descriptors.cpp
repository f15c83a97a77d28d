#include "cli/descriptors.hpp"

#include <sys/resource.h>

#include <algorithm>
#include <filesystem>
#include <system_error>

namespace cli {

namespace {
// Beyond those open at the start: c-ares sockets, the target file, a
// NetBIOS socket, the loop's own, and a few more as the sweep runs.
constexpr uint64_t kMargin = 64;
}  // namespace

uint64_t raiseDescriptorLimit() {
  rlimit r{};
  if (getrlimit(RLIMIT_NOFILE, &r) != 0) return UINT64_MAX;
  if (r.rlim_cur < r.rlim_max) {
    rlimit raised = r;
    raised.rlim_cur = r.rlim_max;
    if (setrlimit(RLIMIT_NOFILE, &raised) == 0) r = raised;
  }
  return r.rlim_cur == RLIM_INFINITY ? UINT64_MAX : uint64_t{r.rlim_cur};
}

unsigned descriptorsPerCommand(Command command) {
  // NetBIOS lookups and datagrams share the service's one socket.
  return command == Command::Tcp || command == Command::Udp ? 1 : 0;
}

unsigned fittingConcurrency(unsigned requested, unsigned perCommand, uint64_t limit,
                            uint64_t open) {
  if (perCommand == 0) return requested;
  const uint64_t reserved = open + kMargin;
  const uint64_t room = limit > reserved ? (limit - reserved) / perCommand : 0;
  return static_cast<unsigned>(std::clamp<uint64_t>(room, 1, requested));
}

uint64_t openDescriptors() {
  std::error_code ec;
  uint64_t n = 0;
  for (std::filesystem::directory_iterator it("/proc/self/fd", ec), end; !ec && it != end;
       it.increment(ec))
    ++n;
  return n;
}

}  // namespace cli
