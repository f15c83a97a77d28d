#pragma once
// Runs the project's programs from tests: to completion with captured
// output, or in the background until stopped.
#include <sys/types.h>

#include <chrono>
#include <string>
#include <vector>

namespace testing_support {

struct RunResult {
  int exitStatus = -1;  // -1 when killed by a signal or timed out
  std::string out, err;
};

// Runs argv (argv[0] a path) with extra "NAME=VALUE" environment entries;
// kills it after the time limit.
RunResult runProgram(const std::vector<std::string>& argv, const std::vector<std::string>& env = {},
                     std::chrono::milliseconds limit = std::chrono::seconds(60));

// A program in the background; its stdout and stderr go to a file.
class BackgroundProcess {
 public:
  BackgroundProcess(const std::vector<std::string>& argv, const std::vector<std::string>& env = {});
  ~BackgroundProcess();  // SIGKILL if still running
  pid_t pid() const { return pid_; }
  // Sends sig and waits for the exit; returns the exit status or -1.
  int stop(int sig, std::chrono::milliseconds limit = std::chrono::seconds(10));
  std::string output() const;

 private:
  pid_t pid_ = -1;
  std::string logPath_;
};

// Path of a built program, e.g. program("sonde").
std::string program(const std::string& name);
// Waits until path exists (a unix socket a server creates).
bool waitForPath(const std::string& path,
                 std::chrono::milliseconds limit = std::chrono::seconds(10));
// A fresh directory under /tmp, removed by the caller's choice.
std::string tempDir();

}  // namespace testing_support
