/*
 * Speaks the unix transport's framing by hand: a four-byte big-endian length followed by an
 * encoded message body. RawUnixClient owns one stream socket, either connected here or adopted
 * from UnixListener::accept. It writes whole buffers and reads frames into in_, which keeps any
 * bytes past the current frame for the next read. Reads and close waits poll against one deadline,
 * so the limit bounds the whole call rather than each receive.
 */
#include "support/unix_peer.hpp"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "mbus/codec.hpp"
#include "transport/unix/frame.hpp"

namespace testing_support {

namespace {

int connectUnix(const std::string& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // A path that fills sun_path leaves no room for the closing zero, so the connect fails rather
  // than use a cut path.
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
  // Clamped at zero, so a passed deadline makes poll return at once instead of blocking on a
  // negative timeout.
  return left.count() < 0 ? 0 : static_cast<int>(left.count());
}

}  // namespace

RawUnixClient::RawUnixClient(const std::string& path) : fd_(connectUnix(path)) {}

std::unique_ptr<RawUnixClient> RawUnixClient::adopt(int fd) {
  // Built through the private default constructor; the adopted descriptor replaces its -1 and is
  // closed by this client from then on.
  std::unique_ptr<RawUnixClient> c(new RawUnixClient);
  c->fd_ = fd;
  return c;
}

UnixListener::UnixListener(const std::string& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // A path that is too long leaves fd_ at -1, which listening() reports.
  if (path.size() >= sizeof addr.sun_path) return;
  memcpy(addr.sun_path, path.data(), path.size());
  fd_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd_ >= 0 &&
      (bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) < 0 || listen(fd_, 16) < 0)) {
    ::close(fd_);
    // Setting -1 after a failed bind or listen keeps accept and the destructor off the closed
    // descriptor.
    fd_ = -1;
  }
}

UnixListener::~UnixListener() {
  if (fd_ >= 0) ::close(fd_);
}

std::unique_ptr<RawUnixClient> UnixListener::accept(std::chrono::milliseconds limit) {
  pollfd pfd{fd_, POLLIN, 0};
  // A timeout and a poll error both give null, the same as a closed listener.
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
    // MSG_NOSIGNAL turns a send to a closed peer into an error return instead of SIGPIPE; a
    // partial send loops on the rest.
    ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

bool RawUnixClient::sendBody(std::string_view body) {
  const auto n = static_cast<uint32_t>(body.size());
  // The length goes out big-endian, so a 300-byte body gets the prefix bytes 00 00 01 2C.
  std::string frame = {static_cast<char>(n >> 24), static_cast<char>(n >> 16),
                       static_cast<char>(n >> 8), static_cast<char>(n)};
  frame += body;
  return sendRaw(frame);
}

bool RawUnixClient::send(const mbus::message& msg) {
  std::string frame;
  transport::appendFrame(msg, frame);
  return sendRaw(frame);
}

std::optional<mbus::message> RawUnixClient::read(std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  for (;;) {
    // A whole frame already in the buffer is returned without touching the socket, so frames that
    // arrived together come out one per call.
    if (in_.size() >= 4) {
      const auto* p = reinterpret_cast<const unsigned char*>(in_.data());
      const size_t n = size_t{p[0]} << 24 | size_t{p[1]} << 16 | size_t{p[2]} << 8 | p[3];
      if (in_.size() >= 4 + n) {
        mbus::message m;
        auto err = mbus::decodeMessage(p + 4, n, m);
        // The frame leaves the buffer even when it fails to decode, so the next read starts at the
        // frame after it.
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
    // A zero receive (the peer closed) or any error other than EINTR ends the read with nullopt.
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
    // Data that arrives first is thrown away and the wait goes on; only an orderly close or a
    // reset counts as closed by the peer.
    if (got == 0 || (got < 0 && errno == ECONNRESET)) return true;
    if (got < 0) return false;
  }
}

}  // namespace testing_support
