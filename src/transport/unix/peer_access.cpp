#include "transport/unix/peer_access.hpp"

#include <grp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "mbus/reserved.hpp"

namespace transport {

namespace {

// The peer's supplementary groups as the kernel took them at its connect():
// what it was allowed to open the socket file with, and no name service
// lookup on the loop.
bool inSupplementaryGroups(int fd, gid_t gid) {
  std::vector<gid_t> groups(32);
  for (;;) {
    socklen_t len = socklen_t(groups.size() * sizeof(gid_t));
    if (getsockopt(fd, SOL_SOCKET, SO_PEERGROUPS, groups.data(), &len) == 0) {
      groups.resize(len / sizeof(gid_t));
      return std::find(groups.begin(), groups.end(), gid) != groups.end();
    }
    // ERANGE: len now holds the size the list needs.
    if (errno != ERANGE || len <= groups.size() * sizeof(gid_t)) return false;
    groups.resize(len / sizeof(gid_t));
  }
}

}  // namespace

bool configuredSocketGroup(std::optional<SocketGroup>& out, std::string& error) {
  out.reset();
  const char* name = getenv("SONDE_ALLOW_GROUP");
  if (!name || !*name) return true;
  group entry{};
  group* found = nullptr;
  std::vector<char> buffer(1024);
  int rc;
  while ((rc = getgrnam_r(name, &entry, buffer.data(), buffer.size(), &found)) == ERANGE)
    buffer.resize(buffer.size() * 2);
  if (rc != 0) {
    error = std::string("SONDE_ALLOW_GROUP: cannot look up group '") + name + "': " + strerror(rc);
    return false;
  }
  if (!found) {
    error = std::string("SONDE_ALLOW_GROUP: no group named '") + name + "'";
    return false;
  }
  out = SocketGroup{name, found->gr_gid};
  return true;
}

uint32_t peerPermissions(int fd, const std::optional<SocketGroup>& group) {
  ucred cred{};
  socklen_t len = sizeof cred;
  if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) return 0;
  if (cred.uid == 0 || cred.uid == geteuid()) return mbus::ALL_PERMISSIONS;
  if (group && (cred.gid == group->gid || inSupplementaryGroups(fd, group->gid)))
    return mbus::ALL_PERMISSIONS;
  return 0;
}

}  // namespace transport
