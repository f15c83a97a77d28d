/*
 * Finds a process's UDP port by matching the socket inodes behind its /proc fd links against the
 * inode column of its /proc net/udp table.
 */
#include "testkit/proc.hpp"

#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>

namespace testkit {

uint16_t udpPortOf(pid_t pid) {
  std::set<std::string> inodes;
  const std::string fdDir = "/proc/" + std::to_string(pid) + "/fd";
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(fdDir, ec)) {
    const std::string target = std::filesystem::read_symlink(e.path(), ec).string();
    // The links read "socket:[12345]"; the substring drops the 8-character prefix and the closing
    // bracket. Entries whose link cannot be read are skipped.
    if (!ec && target.rfind("socket:[", 0) == 0) inodes.insert(target.substr(8, target.size() - 9));
  }
  std::ifstream udp("/proc/" + std::to_string(pid) + "/net/udp");
  std::string line;
  std::getline(udp, line);  // header
  while (std::getline(udp, line)) {
    std::istringstream in(line);
    std::string slot, local, remote, state, queues, timer, retr, uid, timeout, inode;
    in >> slot >> local >> remote >> state >> queues >> timer >> retr >> uid >> timeout >> inode;
    // The local address column is hex "AAAAAAAA:PPPP", so from offset 9 on it is the port in hex:
    // 0100007F:1F90 gives 8080. The first matching line wins.
    if (inodes.count(inode)) return static_cast<uint16_t>(std::stoul(local.substr(9), nullptr, 16));
  }
  return 0;
}

}  // namespace testkit
