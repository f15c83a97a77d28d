#include "support/unix_peer.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <thread>

#include "mbus/codec.hpp"
#include "transport/frame.hpp"

namespace testing_support {

namespace {

int connectUnix(const std::string& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (path.size() >= sizeof addr.sun_path) return -1;
  memcpy(addr.sun_path, path.data(), path.size());
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) < 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

int remainingMs(std::chrono::steady_clock::time_point end) {
  auto left =
      std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
  return left.count() < 0 ? 0 : static_cast<int>(left.count());
}

}  // namespace

TempDir::TempDir() {
  char tmpl[] = "/tmp/sonde-test-XXXXXX";
  if (!mkdtemp(tmpl)) abort();
  path_ = tmpl;
}

TempDir::~TempDir() {
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

RawUnixClient::RawUnixClient(const std::string& path) : fd_(connectUnix(path)) {}

std::unique_ptr<RawUnixClient> RawUnixClient::adopt(int fd) {
  std::unique_ptr<RawUnixClient> c(new RawUnixClient);
  c->fd_ = fd;
  return c;
}

UnixListener::UnixListener(const std::string& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (path.size() >= sizeof addr.sun_path) return;
  memcpy(addr.sun_path, path.data(), path.size());
  fd_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd_ >= 0 &&
      (bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) < 0 || listen(fd_, 16) < 0)) {
    ::close(fd_);
    fd_ = -1;
  }
}

UnixListener::~UnixListener() {
  if (fd_ >= 0) ::close(fd_);
}

std::unique_ptr<RawUnixClient> UnixListener::accept(std::chrono::milliseconds limit) {
  pollfd pfd{fd_, POLLIN, 0};
  if (fd_ < 0 || poll(&pfd, 1, static_cast<int>(limit.count())) <= 0) return nullptr;
  const int fd = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
  return fd < 0 ? nullptr : RawUnixClient::adopt(fd);
}

RawUnixClient::~RawUnixClient() {
  close();
}

void RawUnixClient::close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

bool RawUnixClient::sendRaw(std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

bool RawUnixClient::sendBody(std::string_view body) {
  const auto n = static_cast<uint32_t>(body.size());
  std::string frame = {static_cast<char>(n >> 24), static_cast<char>(n >> 16),
                       static_cast<char>(n >> 8), static_cast<char>(n)};
  frame += body;
  return sendRaw(frame);
}

bool RawUnixClient::send(const mbus::message& msg) {
  std::string frame;
  mbus::appendFrame(msg, frame);
  return sendRaw(frame);
}

std::optional<mbus::message> RawUnixClient::read(std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  for (;;) {
    if (in_.size() >= 4) {
      const auto* p = reinterpret_cast<const unsigned char*>(in_.data());
      const size_t n = size_t{p[0]} << 24 | size_t{p[1]} << 16 | size_t{p[2]} << 8 | p[3];
      if (in_.size() >= 4 + n) {
        mbus::message m;
        auto err = mbus::decodeMessage(p + 4, n, m);
        in_.erase(0, 4 + n);
        if (err) return std::nullopt;
        return m;
      }
    }
    pollfd pfd{fd_, POLLIN, 0};
    if (fd_ < 0 || poll(&pfd, 1, remainingMs(end)) <= 0) return std::nullopt;
    char buf[65536];
    ssize_t got = ::recv(fd_, buf, sizeof buf, 0);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return std::nullopt;
    in_.append(buf, static_cast<size_t>(got));
  }
}

bool RawUnixClient::closedByPeer(std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  for (;;) {
    pollfd pfd{fd_, POLLIN, 0};
    if (fd_ < 0 || poll(&pfd, 1, remainingMs(end)) <= 0) return false;
    char buf[65536];
    ssize_t got = ::recv(fd_, buf, sizeof buf, 0);
    if (got < 0 && errno == EINTR) continue;
    if (got == 0 || (got < 0 && errno == ECONNRESET)) return true;
    if (got < 0) return false;
  }
}

bool waitForSocket(const std::string& path, std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  do {
    int fd = connectUnix(path);
    if (fd >= 0) {
      ::close(fd);
      return true;
    }
    std::this_thread::sleep_for(10ms);
  } while (std::chrono::steady_clock::now() < end);
  return false;
}

ServiceProcess ServiceProcess::sonded(const std::string& binary, const std::string& socketPath,
                                      const std::string& outputFile) {
  const std::string bus = "unix:" + socketPath;
  return forked(
      [&] {
        setenv("SONDE_BUS", bus.c_str(), 1);
        execl(binary.c_str(), binary.c_str(), static_cast<char*>(nullptr));
        perror("execl");
        return 127;
      },
      outputFile);
}

ServiceProcess ServiceProcess::forked(const std::function<int()>& body,
                                      const std::string& outputFile) {
  std::cout.flush();
  std::cerr.flush();
  pid_t pid = fork();
  if (pid == 0) {
    int out = open(outputFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (out >= 0) {
      dup2(out, 1);
      dup2(out, 2);
    }
    int status = body();
    std::cout.flush();
    std::cerr.flush();
    _exit(status);
  }
  return ServiceProcess(pid, outputFile);
}

ServiceProcess::ServiceProcess(ServiceProcess&& o) noexcept
    : pid_(o.pid_), outputFile_(std::move(o.outputFile_)) {
  o.pid_ = -1;
}

ServiceProcess::~ServiceProcess() {
  if (pid_ > 0) {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
}

int ServiceProcess::stop(int sig, std::chrono::milliseconds limit) {
  if (pid_ <= 0) return -1;
  kill(pid_, sig);
  return wait(limit);
}

int ServiceProcess::wait(std::chrono::milliseconds limit) {
  if (pid_ <= 0) return -1;
  const auto end = std::chrono::steady_clock::now() + limit;
  for (;;) {
    int status = 0;
    pid_t r = waitpid(pid_, &status, WNOHANG);
    if (r == pid_) {
      pid_ = -1;
      if (WIFEXITED(status)) return WEXITSTATUS(status);
      if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
      return -1;
    }
    if (std::chrono::steady_clock::now() >= end) return -1;
    std::this_thread::sleep_for(5ms);
  }
}

std::string ServiceProcess::output() const {
  std::ifstream in(outputFile_);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

bool ServiceProcess::waitForOutput(std::string_view text, std::chrono::milliseconds limit) const {
  const auto end = std::chrono::steady_clock::now() + limit;
  do {
    if (output().find(text) != std::string::npos) return true;
    std::this_thread::sleep_for(10ms);
  } while (std::chrono::steady_clock::now() < end);
  return false;
}

}  // namespace testing_support
