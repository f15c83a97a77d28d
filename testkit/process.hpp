#pragma once
// Child processes for tests and benchmarks: the project's programs, the
// servers they talk to (nats-server, redis-server), or a function of the
// calling program in a forked child. Standard input is /dev/null; what the
// child writes is kept in files, so it can be read while the child runs and
// shown when something fails.
#include <signal.h>
#include <sys/types.h>

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace testkit {

using namespace std::chrono_literals;

// Entries added to (or replacing those of) the calling process's environment.
using Env = std::map<std::string, std::string>;

// Where a child's standard output and error go.
enum class Output {
  Combined,  // one file, in the order written: output()
  Separate,  // a file each: output() and errors()
  Quiet,     // output to /dev/null, errors to the caller's standard error
};

class Process {
 public:
  // Starts argv[0] (searched on PATH when it has no slash) with argv. When
  // it cannot be started, pid() is -1 and output() (errors() when Separate)
  // says why.
  static Process spawn(const std::vector<std::string>& argv, const Env& env = {},
                       Output how = Output::Combined);
  // Runs body() in a forked child of this program; its return value is the
  // exit status.
  static Process fork(const std::function<int()>& body, Output how = Output::Combined);

  Process(Process&& o) noexcept;
  Process& operator=(Process&& o) noexcept;
  // Kills a child still running.
  ~Process();

  pid_t pid() const { return pid_; }
  bool running();
  // Waits for the child to end on its own: its exit status, 128 + the signal
  // number when a signal ended it, or -1 when it still runs after limit.
  int wait(std::chrono::milliseconds limit = 10s);
  // Sends sig and waits as wait() does; a child still running after limit
  // is killed (and -1 returned).
  int stop(int sig, std::chrono::milliseconds limit = 10s);
  int kill() { return stop(SIGKILL); }

  // Standard output, with standard error when Combined.
  std::string output() const;
  // Standard error when Separate.
  std::string errors() const;
  // Waits until output() contains text.
  bool waitForOutput(std::string_view text, std::chrono::milliseconds limit = 5s) const;

 private:
  struct Files;
  Process(pid_t pid, std::unique_ptr<Files> files);
  pid_t pid_ = -1;
  int status_ = -1;  // once reaped
  std::unique_ptr<Files> files_;
};

struct RunResult {
  int exitStatus = -1;  // as Process::wait; -1 when killed for taking too long
  std::string out, err;
};

// Runs argv to its end (killed after limit), standard output and error kept
// apart.
RunResult run(const std::vector<std::string>& argv, const Env& env = {},
              std::chrono::milliseconds limit = 60s);

// Replaces the calling process by argv with env added, as spawn() starts it;
// returns 127 only when that fails. For forked bodies that change the child
// first (limits, filters) and then become another program.
int exec(const std::vector<std::string>& argv, const Env& env = {});

}  // namespace testkit
