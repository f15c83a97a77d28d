/*
 * Finds the build's programs under SONDE_BIN_DIR and starts the daemon on a unix socket, with its
 * bus and name set in its environment.
 */
#include "support/process.hpp"

#include "testkit/wait.hpp"

namespace testing_support {

std::string program(const std::string& name) {
  return std::string(SONDE_BIN_DIR) + "/" + name;
}

testkit::Process startSonded(const std::string& socketPath) {
  return testkit::Process::spawn(
      {program("sonded")}, {{"SONDE_BUS", "unix:" + socketPath}, {"SONDE_NAME", kSondedName}});
}

// Members start in declaration order, so the directory, socket path and process exist before this
// wait.
UnixSonded::UnixSonded() : serving_(testkit::waitForUnixSocket(socket_)) {}

}  // namespace testing_support
