#include "net/tcp_connection.hpp"

#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include "mbus/errors.hpp"
#include "mbus/thin_runner.hpp"

char recvBuffer[kRecvBufferSize];

TcpConnection::~TcpConnection() {
  if (descriptor >= 0) {
    mbus::getRunner()->removeSocket(descriptor);
    ::close(descriptor);
  }
}

void TcpConnection::connect(uint32_t address, uint32_t port) {
  connectTimer = mbus::Timer(kConnectTimeoutUnits, [this] { handleConnectTimeout(); });
  descriptor = ::socket(AF_INET, SOCK_STREAM, 0);
  if (descriptor < 0) {
    close(mbus::sysctlErrorStr("socket", errno));
    return;
  }
  if (::fcntl(descriptor, F_SETFL, O_NONBLOCK) < 0) {
    close(mbus::sysctlErrorStr("fcntl O_NONBLOCK", errno));
    return;
  }
  eventMask = mbus::EV_WRITE;
  // Even a connect that succeeds at once is finished from the writable
  // report, so the owner never hears of it inside this call.
  mbus::getRunner()->addSocket(descriptor, mbus::EV_WRITE,
                               [this](int fd, unsigned events) { finishConnect(fd, events); });
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<uint16_t>(port));
  sa.sin_addr.s_addr = address;
  if (::connect(descriptor, reinterpret_cast<const sockaddr*>(&sa), sizeof sa) < 0 &&
      errno != EINPROGRESS)
    close(mbus::sysctlErrorStr("connect", errno));
}

void TcpConnection::finishConnect(int fd, unsigned) {
  mbus::getRunner()->removeSocket(fd);
  connectTimer = mbus::Timer();
  int err = 0;
  socklen_t len = sizeof err;
  if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) < 0) {
    close(mbus::sysctlErrorStr("getsockopt", errno));
    return;
  }
  if (err != 0) {
    close(mbus::sysctlErrorStr("connect", err));
    return;
  }
  connected = true;
  eventMask = mbus::EV_READ;
  if (!sendBuffer.empty()) {
    if (!flush()) return;
    if (!sendBuffer.empty()) eventMask |= mbus::EV_WRITE;
  }
  mbus::getRunner()->addSocket(fd, eventMask,
                               [this](int fd, unsigned events) { handleEvents(fd, events); });
  if (onData) onData(nullptr, 0);  // last: the owner may release us here
}

void TcpConnection::handleEvents(int, unsigned events) {
  if ((events & mbus::EV_WRITE) && !sendBuffer.empty()) flush();
  // A failed flush has closed the connection; its reason stands.
  if (!(events & mbus::EV_READ) || descriptor < 0) return;
  const ssize_t n = ::recv(descriptor, recvBuffer, sizeof recvBuffer, 0);
  if (n < 0) {
    if (errno != EAGAIN) close(mbus::sysctlErrorStr("recv", errno));
    return;
  }
  if (n == 0) {
    close("connection closed");
    return;
  }
  if (onData) onData(recvBuffer, static_cast<uint32_t>(n));  // last: the owner may release us here
}

bool TcpConnection::flush() {
  // MSG_NOSIGNAL: a peer's reset must end in a close reason, not SIGPIPE.
  const ssize_t n = ::send(descriptor, sendBuffer.data(), sendBuffer.size(), MSG_NOSIGNAL);
  if (n < 0) {
    if (errno == EAGAIN) return true;
    close(mbus::sysctlErrorStr("send", errno));
    return false;
  }
  if (n == 0) {
    close("connection closed");
    return false;
  }
  sendBuffer.erase(0, static_cast<size_t>(n));
  if ((eventMask & mbus::EV_WRITE) && sendBuffer.empty()) {
    eventMask &= ~mbus::EV_WRITE;
    mbus::getRunner()->changeSocket(descriptor, eventMask);
  }
  return true;
}

void TcpConnection::write(const char* data, size_t length) {
  if (!closeReason.empty()) return;
  sendBuffer.append(data, length);
  if (!connected) return;
  if (!(eventMask & mbus::EV_WRITE) && !flush()) return;
  if ((eventMask & mbus::EV_WRITE) || sendBuffer.empty()) return;
  eventMask |= mbus::EV_WRITE;
  mbus::getRunner()->changeSocket(descriptor, eventMask);
}

void TcpConnection::close(std::string reason) {
  connectTimer = mbus::Timer();
  if (descriptor >= 0) {
    mbus::getRunner()->removeSocket(descriptor);
    ::close(descriptor);
    descriptor = -1;
  }
  if (!closeReason.empty()) return;
  closeReason = std::move(reason);
  notifyTimer = mbus::Timer(0, [this] { deliverClose(); });
}

void TcpConnection::handleConnectTimeout() {
  close("connection timeout");
}

void TcpConnection::deliverClose() {
  if (!onClose) return;
  onClose(closeReason);  // a copy; last: the owner may release us here
}
