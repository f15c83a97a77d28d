/*
 * Starts and watches child processes for tests. ChildProcess spawns a program with its stdout and
 * stderr in a temporary file, reaps it by polling waitpid and caches its exit status.
 * NatsServerProcess takes two spare ports, runs nats-server on them through a ChildProcess it
 * owns, and reads per-connection counters from the monitoring endpoint. spareTcpPort and
 * waitAccepting supply the ports and the readiness wait.
 */
#include "support/nats_server.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <thread>

extern char** environ;

namespace testing_support {

namespace {

sockaddr_in loopbackAddr(int port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(uint16_t(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return a;
}

uint64_t nowMs() {
  return uint64_t(std::chrono::duration_cast<std::chrono::milliseconds>(
                      std::chrono::steady_clock::now().time_since_epoch())
                      .count());
}

}  // namespace

// The port comes from binding to port 0 and reading it back; closing the socket frees it for the
// server. -1 when socket or bind fail.
int spareTcpPort() {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a = loopbackAddr(0);
  if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) < 0) return -1;
  socklen_t len = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  close(fd);
  return ntohs(a.sin_port);
}

// do-while makes at least one attempt even with timeoutMs 0; each try uses a fresh socket, as a
// failed connect leaves its socket unusable.
bool waitAccepting(int port, int timeoutMs) {
  const uint64_t end = nowMs() + uint64_t(timeoutMs);
  do {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a = loopbackAddr(port);
    const bool ok = connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    close(fd);
    if (ok) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  } while (nowMs() < end);
  return false;
}

ChildProcess::ChildProcess(std::vector<std::string> argv, std::map<std::string, std::string> env) {
  // mkstemp replaces the Xs with a unique name and opens the file; the name is kept for output()
  // and removed in the destructor.
  char path[] = "/tmp/sonde-child-XXXXXX";
  int out = mkstemp(path);
  outPath_ = path;
  std::map<std::string, std::string> all;
  // The environment goes into a map first so that an env entry replaces an inherited one of the
  // same name.
  for (char** e = environ; *e; ++e) {
    std::string kv = *e;
    const size_t eq = kv.find('=');
    if (eq != std::string::npos) all[kv.substr(0, eq)] = kv.substr(eq + 1);
  }
  for (auto& [k, v] : env) all[k] = v;
  std::vector<std::string> envStrings;
  for (auto& [k, v] : all) envStrings.push_back(k + "=" + v);
  std::vector<char*> envp, args;
  // envp and args point into envStrings and argv, which stay alive until posix_spawnp returns.
  for (auto& s : envStrings) envp.push_back(s.data());
  envp.push_back(nullptr);
  for (auto& s : argv) args.push_back(s.data());
  args.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  // Both standard output and standard error of the child go to the one file, so output() shows
  // them interleaved.
  posix_spawn_file_actions_adddup2(&fa, out, 1);
  posix_spawn_file_actions_adddup2(&fa, out, 2);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // The test binary may block signals; the child must see SIGTERM.
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK);
  // posix_spawnp searches PATH for argv[0]; on failure pid_ is -1 and running() is false from then
  // on.
  if (posix_spawnp(&pid_, args[0], &fa, &attr, args.data(), envp.data()) != 0) pid_ = -1;
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  // Only the parent's descriptor closes; the child keeps its duplicates.
  close(out);
}

ChildProcess::~ChildProcess() {
  // A child still running is killed and waited for up to 5 seconds before the output file goes.
  if (running()) stop(SIGKILL, 5000);
  unlink(outPath_.c_str());
}

bool ChildProcess::running() {
  // Once status_ is set the child has been reaped, so waitpid is not called for that pid again.
  if (pid_ < 0 || status_ >= 0) return false;
  int st;
  pid_t r = waitpid(pid_, &st, WNOHANG);
  if (r == pid_) {
    // A normal exit gives its code; death by signal gives 128 plus the signal, e.g. 137 for
    // SIGKILL.
    status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
    return false;
  }
  return true;
}

// Polls running() every 10 ms; -1 if the child is still alive at the deadline.
int ChildProcess::wait(int timeoutMs) {
  const uint64_t end = nowMs() + uint64_t(timeoutMs);
  while (running()) {
    if (nowMs() >= end) return -1;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return status_;
}

int ChildProcess::stop(int sig, int timeoutMs) {
  // The signal goes only to a child not yet reaped.
  if (running()) ::kill(pid_, sig);
  return wait(timeoutMs);
}

std::string ChildProcess::output() const {
  std::ifstream in(outPath_);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

bool ChildProcess::waitOutput(const std::string& text, int timeoutMs) {
  const uint64_t end = nowMs() + uint64_t(timeoutMs);
  do {
    if (output().find(text) != std::string::npos) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  } while (nowMs() < end);
  return false;
}

NatsServerProcess::NatsServerProcess(std::vector<std::string> extra)
    : extra_(std::move(extra)), port_(spareTcpPort()), monitorPort_(spareTcpPort()) {
  start();
}

NatsServerProcess::~NatsServerProcess() {
  kill();
}

bool NatsServerProcess::start() {
  // Any earlier server is killed first; the ports chosen at construction are used again.
  kill();
  std::vector<std::string> argv = {"nats-server",
                                   "-a",
                                   "127.0.0.1",
                                   "-p",
                                   std::to_string(port_),
                                   "-m",
                                   std::to_string(monitorPort_)};
  argv.insert(argv.end(), extra_.begin(), extra_.end());
  // proc_ is owned here and deleted in kill().
  proc_ = new ChildProcess(argv);
  // The monitoring port is waited for only after the client port accepts.
  return waitAccepting(port_, 10000) && waitAccepting(monitorPort_, 5000);
}

void NatsServerProcess::kill() {
  // Deleting the ChildProcess kills a running server with SIGKILL and waits for it.
  delete proc_;  // SIGKILL
  proc_ = nullptr;
}

std::string NatsServerProcess::url(const std::string& credentials) const {
  // A non-empty credentials goes before the host with an "@".
  return "nats://" + (credentials.empty() ? "" : credentials + "@") +
         "127.0.0.1:" + std::to_string(port_);
}

std::string NatsServerProcess::monitor(const std::string& path) const {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a = loopbackAddr(monitorPort_);
  if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) < 0) {
    close(fd);
    return {};
  }
  // HTTP/1.0 makes the server close after the answer; reading stops at close or after 5 seconds
  // without data.
  const std::string req = "GET " + path + " HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n";
  if (send(fd, req.data(), req.size(), MSG_NOSIGNAL) != ssize_t(req.size())) {
    close(fd);
    return {};
  }
  std::string resp;
  char buf[65536];
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 5000) <= 0) break;
    ssize_t n = recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    resp.append(buf, size_t(n));
  }
  close(fd);
  const size_t body = resp.find("\r\n\r\n");
  // An answer without the blank line after the headers gives an empty body.
  return body == std::string::npos ? std::string() : resp.substr(body + 4);
}

namespace {
// Parsing without exceptions turns bad JSON into a discarded value and an empty map; counts of
// connections sharing a name are added, and a missing key counts 0.
std::map<std::string, long> countByName(const std::string& body, const char* key) {
  std::map<std::string, long> counts;
  auto j = nlohmann::json::parse(body, nullptr, false);
  if (j.is_discarded() || !j.contains("connections")) return counts;
  for (auto& c : j["connections"])
    if (c.contains("name")) counts[c["name"].get<std::string>()] += c.value(key, 0L);
  return counts;
}
}  // namespace

std::map<std::string, long> NatsServerProcess::publishedByName() const {
  // limit=1024 asks for up to 1024 connections in one answer.
  return countByName(monitor("/connz?limit=1024"), "in_msgs");
}

std::map<std::string, long> NatsServerProcess::deliveredByName() const {
  return countByName(monitor("/connz?limit=1024"), "out_msgs");
}

}  // namespace testing_support
