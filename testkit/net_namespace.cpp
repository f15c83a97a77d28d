/*
 * Moves the calling thread into a fresh network namespace, then brings its loopback interface up
 * with a SIOCGIFFLAGS/SIOCSIFFLAGS ioctl pair, as `ip link set lo up` does.
 */
#include "testkit/net_namespace.hpp"

#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace testkit {

bool enterNetworkNamespace(std::string& why) {
  if (unshare(CLONE_NEWNET) != 0) {
    why = std::string("unshare: ") + strerror(errno);
    return false;
  }
  const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ifreq ifr{};
  strncpy(ifr.ifr_name, "lo", IFNAMSIZ - 1);
  // The flags are read first so that setting IFF_UP keeps the others. If the socket or either
  // ioctl fails, up stays false and errno gives the cause.
  bool up = fd >= 0 && ioctl(fd, SIOCGIFFLAGS, &ifr) == 0;
  ifr.ifr_flags |= IFF_UP;
  up = up && ioctl(fd, SIOCSIFFLAGS, &ifr) == 0;
  if (!up) why = std::string("ip link set lo up: ") + strerror(errno);
  if (fd >= 0) close(fd);
  return up;
}

}  // namespace testkit
