#include "support/private_network.hpp"

#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>

#include "testkit/net_namespace.hpp"

namespace testing_support {

bool enterPrivateNetwork(std::string& why) {
  if (unshare(CLONE_NEWNS) != 0) {
    why = std::string("unshare: ") + strerror(errno);
    return false;
  }
  // Mounts made here stay here.
  if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
    why = std::string("mount --make-rprivate /: ") + strerror(errno);
    return false;
  }
  return testkit::enterNetworkNamespace(why);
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
