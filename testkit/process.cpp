/*
 * Starts child processes for tests, either with posix_spawnp or by forking to run a function. The
 * child's stdin is /dev/null, and its stdout and stderr are discarded, kept in one file, or kept
 * in two files under a temporary directory. Files opens those descriptors before the child starts
 * and closes them in the parent right after, keeping the paths so output() and errors() can read
 * the files at any time. Process holds the pid and, once the child is reaped, its decoded status;
 * reaping happens in running(), which wait and stop poll. Destroying or overwriting a running
 * Process kills it.
 */
#include "testkit/process.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <optional>
#include <sstream>
#include <thread>

#include "testkit/temp_dir.hpp"

extern char** environ;

namespace testkit {

namespace {

// argv or an environment as the exec family takes them; the strings stay
// owned here.
class CStrings {
 public:
  explicit CStrings(std::vector<std::string> s) : strings_(std::move(s)) {
    // The pointers are taken only after strings_ is complete, and strings_ never changes
    // afterwards, so they stay valid. The closing null marks the end of the array, as exec
    // expects.
    for (auto& x : strings_) pointers_.push_back(x.data());
    pointers_.push_back(nullptr);
  }
  // A copy would point into the strings of the original.
  CStrings(const CStrings&) = delete;
  CStrings& operator=(const CStrings&) = delete;
  char* const* get() { return pointers_.data(); }

 private:
  std::vector<std::string> strings_;
  std::vector<char*> pointers_;
};

CStrings environment(const Env& extra) {
  Env all;
  for (char** e = environ; *e; ++e) {
    const std::string kv = *e;
    const size_t eq = kv.find('=');
    // Entries without '=' are dropped, and extra then overrides any inherited value of the same
    // name.
    if (eq != std::string::npos) all[kv.substr(0, eq)] = kv.substr(eq + 1);
  }
  for (const auto& [k, v] : extra) all[k] = v;
  std::vector<std::string> entries;
  for (const auto& [k, v] : all) entries.push_back(k + "=" + v);
  return CStrings(std::move(entries));
}

int openForChild(const std::string& path) {
  // O_CLOEXEC applies only to this parent-side descriptor. dup2 onto 0–2 clears that flag on the
  // copy, so the child still receives the file.
  return ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
}

int decode(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  // A death by signal is reported as 128 plus the signal number, as a shell does: SIGKILL gives
  // 137.
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return -1;
}

// What a program started from a shell would find: no blocked signals (the
// caller's loop may block some), SIGPIPE not ignored.
void defaultSignals() {
  sigset_t none;
  sigemptyset(&none);
  sigprocmask(SIG_SETMASK, &none, nullptr);
  signal(SIGPIPE, SIG_DFL);
}

}  // namespace

// Where the child's output is kept, and its descriptors 0, 1 and 2 until it
// has them. Those are close-on-exec here, so other children started
// meanwhile do not inherit them.
struct Process::Files {
  explicit Files(Output how) {
    in = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (how == Output::Quiet) {
      out = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
      // Quiet still passes this process's own stderr through. It is duplicated to a close-on-exec
      // descriptor numbered 3 or above, so it cannot collide with 0–2.
      err = ::fcntl(2, F_DUPFD_CLOEXEC, 3);
      return;
    }
    dir.emplace("sonde-child");
    outPath = dir->file("out");
    out = openForChild(outPath);
    if (how == Output::Separate) {
      errPath = dir->file("err");
      err = openForChild(errPath);
    } else {
      // In combined mode, stderr duplicates the same open file, so both streams share one offset
      // and their writes interleave in the order they happen.
      err = ::fcntl(out, F_DUPFD_CLOEXEC, 3);
    }
  }
  ~Files() { closeDescriptors(); }
  // This runs in the parent once the child has its copies. Setting each descriptor to -1 makes the
  // destructor's later call do nothing.
  void closeDescriptors() {
    for (int* fd : {&in, &out, &err}) {
      if (*fd >= 0) ::close(*fd);
      *fd = -1;
    }
  }
  // A line from here about the child, where its errors go.
  void note(const std::string& text) const {
    // With no files kept, the note goes to this process's stderr; otherwise it is appended to the
    // error file, or to the combined output file when there is no separate one.
    if (errPath.empty() && outPath.empty())
      std::cerr << text;
    else
      std::ofstream(errPath.empty() ? outPath : errPath, std::ios::app) << text;
  }

  std::optional<TempDir> dir;
  std::string outPath, errPath;  // empty: not kept
  int in = -1, out = -1, err = -1;
};

Process::Process(pid_t pid, std::unique_ptr<Files> files) : pid_(pid), files_(std::move(files)) {}

Process Process::spawn(const std::vector<std::string>& argv, const Env& env, Output how) {
  auto files = std::make_unique<Files>(how);
  const Files& fds = *files;
  CStrings args(argv), envp = environment(env);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The child's descriptors 0, 1 and 2 are taken from the Files descriptors.
  posix_spawn_file_actions_adddup2(&actions, fds.in, 0);
  posix_spawn_file_actions_adddup2(&actions, fds.out, 1);
  posix_spawn_file_actions_adddup2(&actions, fds.err, 2);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none, piped;
  sigemptyset(&none);
  sigemptyset(&piped);
  sigaddset(&piped, SIGPIPE);
  // The child starts with no blocked signals and with SIGPIPE at its default action, whatever this
  // process has blocked or ignored.
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &piped);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  pid_t pid = -1;
  // An empty argv is refused with EINVAL before posix_spawnp is called.
  const int error =
      argv.empty() ? EINVAL
                   : posix_spawnp(&pid, argv[0].c_str(), &actions, &attr, args.get(), envp.get());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  // The parent's copies are closed whether or not the spawn succeeded; the paths stay so the files
  // can still be read.
  files->closeDescriptors();
  if (error != 0) {
    // A failed start yields a Process with pid -1, which running() and wait() treat as no process.
    // The reason is written where the child's errors would have gone.
    pid = -1;
    files->note("testkit: cannot start " + (argv.empty() ? std::string("nothing") : argv[0]) +
                ": " + std::strerror(error) + "\n");
  }
  return Process(pid, std::move(files));
}

Process Process::fork(const std::function<int()>& body, Output how) {
  auto files = std::make_unique<Files>(how);
  const Files& fds = *files;
  // Buffered output would otherwise be written twice, once by each process.
  std::cout.flush();
  std::cerr.flush();
  fflush(nullptr);
  // The child runs body with the redirected descriptors, flushes its own buffers, and leaves by
  // _exit, so the atexit handlers and static destructors it inherited from the parent never run.
  const pid_t pid = ::fork();
  if (pid == 0) {
    dup2(fds.in, 0);
    dup2(fds.out, 1);
    dup2(fds.err, 2);
    const int status = body();
    std::cout.flush();
    std::cerr.flush();
    fflush(nullptr);
    _exit(status);
  }
  files->closeDescriptors();
  // A failed fork likewise yields a Process with pid -1.
  if (pid < 0) files->note("testkit: fork failed\n");
  return Process(pid, std::move(files));
}

Process::Process(Process&& o) noexcept
    : pid_(o.pid_), status_(o.status_), files_(std::move(o.files_)) {
  // The moved-from object gets pid -1, so its destructor and running() leave the child alone.
  o.pid_ = -1;
}

Process& Process::operator=(Process&& o) noexcept {
  if (this != &o) {
    // If this object still has a running child, that child is killed before being replaced.
    if (running()) kill();
    pid_ = o.pid_;
    status_ = o.status_;
    files_ = std::move(o.files_);
    o.pid_ = -1;
  }
  return *this;
}

Process::~Process() {
  if (running()) kill();
}

bool Process::running() {
  // A status_ of 0 or more means the child has already been reaped; a pid of 0 or less means there
  // is no child.
  if (pid_ <= 0 || status_ >= 0) return false;
  int status = 0;
  const pid_t r = waitpid(pid_, &status, WNOHANG);
  if (r == 0) return true;
  // If waitpid returns anything other than the pid, such as -1 on error, status 255 is recorded so
  // the process no longer counts as running.
  status_ = r == pid_ ? decode(status) : 255;
  return false;
}

int Process::wait(std::chrono::milliseconds limit) {
  if (pid_ <= 0) return -1;
  const auto end = std::chrono::steady_clock::now() + limit;
  // Polls every 5 ms; on timeout it returns -1 and leaves the child running.
  while (running()) {
    if (std::chrono::steady_clock::now() >= end) return -1;
    std::this_thread::sleep_for(5ms);
  }
  return status_;
}

int Process::stop(int sig, std::chrono::milliseconds limit) {
  if (running()) ::kill(pid_, sig);
  const int status = wait(limit);
  // This runs only when the signal did not end the child within limit. It sends SIGKILL, waits
  // without a timeout and records 137, while the value returned stays -1.
  if (status < 0 && running()) {
    ::kill(pid_, SIGKILL);
    int ignored;
    waitpid(pid_, &ignored, 0);
    status_ = 128 + SIGKILL;
  }
  return status;
}

std::string Process::output() const {
  // The file is reread on every call, so the result shows whatever has been written so far. The
  // path is empty when output was not kept.
  return files_ ? fileContents(files_->outPath) : std::string();
}

std::string Process::errors() const {
  return files_ ? fileContents(files_->errPath) : std::string();
}

bool Process::waitForOutput(std::string_view text, std::chrono::milliseconds limit) const {
  const auto end = std::chrono::steady_clock::now() + limit;
  for (;;) {
    // Rereads the whole output file every 10 ms until text appears or limit runs out.
    if (output().find(text) != std::string::npos) return true;
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(10ms);
  }
}

RunResult run(const std::vector<std::string>& argv, const Env& env,
              std::chrono::milliseconds limit) {
  Process p = Process::spawn(argv, env, Output::Separate);
  RunResult r;
  // 127 marks a program that could not start, like a shell's command-not-found. A timeout gives
  // -1, which leads to the kill and stays as the reported status.
  r.exitStatus = p.pid() < 0 ? 127 : p.wait(limit);
  if (r.exitStatus < 0) p.kill();
  r.out = p.output();
  r.err = p.errors();
  return r;
}

int exec(const std::vector<std::string>& argv, const Env& env) {
  if (argv.empty()) return 127;
  CStrings args(argv), envp = environment(env);
  // execvpe replaces this process image, so the signal state is first reset to what a shell would
  // leave. Reaching the lines below means the exec failed.
  defaultSignals();
  execvpe(argv[0].c_str(), args.get(), envp.get());
  std::cerr << "testkit: cannot start " << argv[0] << ": " << std::strerror(errno) << "\n";
  return 127;
}

}  // namespace testkit
