#pragma once
// Starts a helper program (a real server) for a test and stops it again.
#include <sys/types.h>

#include <string>
#include <vector>

namespace testing_support {

class ChildProcess {
 public:
  // Runs argv[0] (looked up in PATH) with its output sent to /dev/null.
  explicit ChildProcess(const std::vector<std::string>& argv);
  // Stops the program with SIGTERM (SIGKILL after 5 s) and reaps it.
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  bool started() const { return pid_ > 0; }
  // True while the program has not exited.
  bool running();

 private:
  pid_t pid_ = -1;
  bool exited_ = false;
};

// Waits until address:port (network/host order) accepts a TCP connection.
bool waitForListener(uint32_t address, uint16_t port, int limitMs);

}  // namespace testing_support
