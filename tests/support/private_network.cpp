#include "support/private_network.hpp"

#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>

namespace testing_support {

bool enterPrivateNetwork(std::string& why) {
  if (unshare(CLONE_NEWNET | CLONE_NEWNS) != 0) {
    why = std::string("unshare: ") + strerror(errno);
    return false;
  }
  // Mounts made here stay here.
  if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
    why = std::string("mount --make-rprivate /: ") + strerror(errno);
    return false;
  }
  const int fd = socket(AF_INET, SOCK_DGRAM, 0);
  ifreq ifr{};
  strncpy(ifr.ifr_name, "lo", IFNAMSIZ - 1);
  bool up = fd >= 0 && ioctl(fd, SIOCGIFFLAGS, &ifr) == 0;
  ifr.ifr_flags |= IFF_UP;
  up = up && ioctl(fd, SIOCSIFFLAGS, &ifr) == 0;
  if (!up) why = std::string("ip link set lo up: ") + strerror(errno);
  if (fd >= 0) close(fd);
  return up;
}

bool useNameServer(const std::string& address, const std::string& scratchFile, std::string& why) {
  // A namespace entered after an earlier test of this process inherits that
  // test's mount, whose file is gone by now: take it off first.
  static bool mountedBefore = false;
  if (mountedBefore) umount2("/etc/resolv.conf", MNT_DETACH);
  {
    std::ofstream conf(scratchFile);
    conf << "nameserver " << address << "\n";
  }
  if (mount(scratchFile.c_str(), "/etc/resolv.conf", nullptr, MS_BIND, nullptr) != 0) {
    why = std::string("bind mount over /etc/resolv.conf: ") + strerror(errno);
    return false;
  }
  mountedBefore = true;
  return true;
}

}  // namespace testing_support
