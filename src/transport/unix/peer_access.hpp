#pragma once
// Who may do what on the unix bus. The kernel's record of each peer (its
// uid, gid and groups at connect()) decides: root and the service's own
// uid get every permission bit, and so does a peer in the group that
// SONDE_ALLOW_GROUP names; anyone else gets none.
#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>

namespace transport {

// The group whose members share the socket: the socket file gets this group
// and mode 0660, and its members every permission bit.
struct SocketGroup {
  std::string name;
  gid_t gid = 0;
};

// SONDE_ALLOW_GROUP, resolved once at start: nullopt in out when unset.
// False with a one-line reason in error when it names no group.
bool configuredSocketGroup(std::optional<SocketGroup>& out, std::string& error);

// The permission bits of the peer of the accepted unix socket fd.
uint32_t peerPermissions(int fd, const std::optional<SocketGroup>& group);

}  // namespace transport
