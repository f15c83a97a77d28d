/*
 * Spawns a test helper with its standard output and error discarded, tracks whether it still runs
 * by polling waitpid without blocking, and stops it in two stages on destruction. waitForListener
 * polls a TCP address until a connect succeeds. A failed spawn leaves pid -1, so running() reports
 * false and the destructor does nothing.
 */
#include "support/child_process.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>

extern char** environ;

namespace testing_support {

ChildProcess::ChildProcess(const std::vector<std::string>& argv) {
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  // When posix_spawnp fails, pid_ is set to -1, which started() and running() both treat as no
  // child.
  if (posix_spawnp(&pid_, args[0], &actions, nullptr, args.data(), environ) != 0) pid_ = -1;
  posix_spawn_file_actions_destroy(&actions);
}

bool ChildProcess::running() {
  if (pid_ <= 0 || exited_) return false;
  int status;
  // Once waitpid has reaped the child, exited_ latches, so later calls return before asking
  // waitpid about a pid that may be reused.
  if (waitpid(pid_, &status, WNOHANG) == pid_) exited_ = true;
  return !exited_;
}

ChildProcess::~ChildProcess() {
  if (!running()) return;
  kill(pid_, SIGTERM);
  // 500 checks 10 ms apart give the child about 5 s to exit after SIGTERM; running() reaps it if
  // it does.
  for (int i = 0; i < 500; ++i) {
    if (!running()) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  kill(pid_, SIGKILL);
  waitpid(pid_, nullptr, 0);
}

bool waitForListener(uint32_t address, uint16_t port, int limitMs) {
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = address;
  sa.sin_port = htons(port);
  // Each attempt uses a fresh socket; with limitMs 100 it tries at 0, 20, 40, 60 and 80 ms.
  for (int waited = 0; waited < limitMs; waited += 20) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
    ::close(fd);
    if (ok) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

}  // namespace testing_support
