/*
 * Owns the listening socket of the HTTP road. start binds and listens, then an IoWatch on the loop
 * calls acceptSome, which takes up to kAcceptsPerWake connections and hands each to accepted_. On
 * a descriptor shortage it clears the watch's interest and arms resume_ to restore it. stop
 * cancels that timer and closes the socket.
 */
#include "exporter/http_listener.hpp"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include "mbus/diagnostics.hpp"
#include "mbus/errors.hpp"

namespace exporter {

HttpListener::~HttpListener() {
  stop();
}

std::optional<std::string> HttpListener::start(mbus::ThinRunner& loop, const sockaddr_in& address,
                                               int backlog, Accepted accepted) {
  // Starting again first closes any earlier socket and cancels any pending resume.
  stop();
  fd_ = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd_ < 0) return mbus::sysctlErrorStr("socket", errno);
  const int one = 1;
  setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  std::optional<std::string> error;
  sockaddr_in bound{};
  socklen_t length = sizeof bound;
  if (bind(fd_, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    error = mbus::sysctlErrorStr("bind", errno);
  } else if (listen(fd_, backlog) != 0) {
    error = mbus::sysctlErrorStr("listen", errno);
  } else if (getsockname(fd_, reinterpret_cast<sockaddr*>(&bound), &length) != 0) {
    error = mbus::sysctlErrorStr("getsockname", errno);
  } else {
    loop_ = &loop;
    error = watch_.start(loop, fd_, mbus::EV_READ, [this](unsigned) { acceptSome(); });
  }
  if (error) {
    close(fd_);
    fd_ = -1;
    return error;
  }
  port_ = ntohs(bound.sin_port);
  accepted_ = std::move(accepted);
  return std::nullopt;
}

void HttpListener::stop() {
  // Cancelled even when there is no socket, so a pending resume cannot re-arm a watch that has
  // been closed.
  resume_.cancel();
  if (fd_ < 0) return;
  watch_.stopForClose();
  close(fd_);
  fd_ = -1;
}

void HttpListener::acceptSome() {
  // fd_ is rechecked each time because the accepted_ callback may stop the listener.
  for (int i = 0; i < kAcceptsPerWake && fd_ >= 0; ++i) {
    sockaddr_in peer{};
    socklen_t length = sizeof peer;
    const int fd =
        accept4(fd_, reinterpret_cast<sockaddr*>(&peer), &length, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd >= 0) {
      accepted_(fd, peer);
      continue;
    }
    const int err = errno;
    if (err == EAGAIN || err == EWOULDBLOCK) return;
    // The peer left before we took it, or a signal: the next one.
    if (err == EINTR || err == ECONNABORTED || err == EPROTO) continue;
    // Out of descriptors (EMFILE, ENFILE) or socket memory, or worse: the
    // connections wait in the backlog meanwhile, and are taken once the
    // shortage is over.
    ++pauses_;
    mbus::remoteDiag("http accept")
        << "http: " << mbus::sysctlErrorStr("accept", err) << ", accepting again in "
        << kPauseUnits * mbus::kTimerUnitMs << " ms";
    (void)watch_.setInterest(0);
    // Assigning replaces any earlier timer held in resume_.
    resume_ = mbus::Timer(*loop_, kPauseUnits, [this] { (void)watch_.setInterest(mbus::EV_READ); });
    return;
  }
}

}  // namespace exporter
