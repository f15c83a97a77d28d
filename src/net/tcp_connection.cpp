#include "net/tcp_connection.hpp"

#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include "mbus/errors.hpp"

char recvBuffer[kRecvBufferSize];

TcpConnection::~TcpConnection() {
  shutDown();
}

void TcpConnection::shutDown() {
  connectTimer.cancel();
  // Out of the loop before the close, so a reused descriptor number is
  // never watched on this connection's behalf. The close itself takes the
  // socket out of the epoll set: it is the only reference to it (see connect).
  watch.stopForClose();
  if (descriptor >= 0) ::close(descriptor);
  descriptor = -1;
}

void TcpConnection::lastReleased() {
  shutDown();
  closeNotice.cancel();
  loop.deleteLater(this);
}

void TcpConnection::connect(uint32_t address, uint32_t port) {
  connect(support::Endpoint(support::IPAddr{address}, static_cast<uint16_t>(port)));
}

void TcpConnection::connect(const support::Endpoint& to) {
  connectTimer = mbus::Timer(loop, kConnectTimeoutUnits, [this] { close("connection timeout"); });
  // CLOEXEC: a program this process starts must not hold the socket open
  // once it is closed here (the close alone takes it out of the epoll set).
  descriptor = ::socket(to.family(), SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (descriptor < 0) {
    close(mbus::sysctlErrorStr("socket", errno));
    return;
  }
  // The flags are set to exactly O_NONBLOCK; a failure here is a reply of
  // its own ("fcntl O_NONBLOCK: ...") that callers may match on.
  if (::fcntl(descriptor, F_SETFL, O_NONBLOCK) < 0) {
    close(mbus::sysctlErrorStr("fcntl O_NONBLOCK", errno));
    return;
  }
  // Even a connect that succeeds at once is finished from the writable
  // report, so the owner never hears of it inside this call.
  if (auto err =
          watch.start(loop, descriptor, mbus::EV_WRITE, [this](unsigned) { finishConnect(); })) {
    close(*err);
    return;
  }
  if (::connect(descriptor, to.addr(), to.length()) < 0 && errno != EINPROGRESS)
    close(mbus::sysctlErrorStr("connect", errno));
}

void TcpConnection::finishConnect() {
  connectTimer.cancel();
  int err = 0;
  socklen_t len = sizeof err;
  if (::getsockopt(descriptor, SOL_SOCKET, SO_ERROR, &err, &len) < 0) {
    close(mbus::sysctlErrorStr("getsockopt", errno));
    return;
  }
  if (err != 0) {
    // A peer may accept, send and reset before this report comes: the
    // connection was then up, and what it sent is still readable. Those
    // bytes are examined first; the reset ends the receive side after them.
    char first;
    if (::recv(descriptor, &first, 1, MSG_PEEK | MSG_DONTWAIT) <= 0) {
      close(mbus::sysctlErrorStr("connect", err));
      return;
    }
    receiveEnd = mbus::sysctlErrorStr("recv", err);
  }
  connected = true;
  // The same registration serves the connection from here on: one
  // epoll_ctl (a modify) per probe instead of a remove and an add.
  watch.setCallback([this](unsigned events) { handleEvents(events); });
  unsigned interest = mbus::EV_READ;
  if (!sendBuffer.empty()) {
    if (!flush()) return;
    if (!sendBuffer.empty() && sendFailure.empty()) interest |= mbus::EV_WRITE;
  }
  if (auto failed = watch.setInterest(interest)) {
    close(*failed);
    return;
  }
  if (onData) onData(nullptr, 0);
}

void TcpConnection::handleEvents(unsigned events) {
  if ((events & mbus::EV_WRITE) && !sendBuffer.empty()) flush();
  // A failed flush has closed the connection; its reason stands.
  if (!(events & mbus::EV_READ) || descriptor < 0) return;
  const ssize_t n = ::recv(descriptor, recvBuffer, sizeof recvBuffer, 0);
  if (n < 0) {
    if (errno != EAGAIN) close(endOfReceive(mbus::sysctlErrorStr("recv", errno)));
    return;
  }
  if (n == 0) {
    close(endOfReceive("connection closed"));
    return;
  }
  if (onData) onData(recvBuffer, static_cast<uint32_t>(n));
}

bool TcpConnection::flush() {
  // MSG_NOSIGNAL: a peer's reset must end in a close reason, not SIGPIPE.
  const ssize_t n = ::send(descriptor, sendBuffer.data(), sendBuffer.size(), MSG_NOSIGNAL);
  if (n < 0) {
    const int err = errno;
    if (err == EAGAIN) return true;
    if (connected && (err == EPIPE || err == ECONNRESET)) {
      // The peer is gone, but what it sent before may still wait to be
      // read: keep the reason and close once the receive side has ended.
      // The unsent bytes stay where they are; nothing is sent any more.
      if (sendFailure.empty()) sendFailure = mbus::sysctlErrorStr("send", err);
      return watchWrites(false);
    }
    close(mbus::sysctlErrorStr("send", err));
    return false;
  }
  if (n == 0) {
    close("connection closed");
    return false;
  }
  sendBuffer.erase(0, static_cast<size_t>(n));
  return sendBuffer.empty() ? watchWrites(false) : true;
}

bool TcpConnection::watchWrites(bool on) {
  // While connecting the watch waits for writability anyway.
  if (!connected) return true;
  const unsigned interest = on ? mbus::EV_READ | mbus::EV_WRITE : mbus::EV_READ;
  if (auto err = watch.setInterest(interest)) {
    close(*err);
    return false;
  }
  return true;
}

void TcpConnection::write(const char* data, size_t length) {
  if (!closeReason.empty() || !sendFailure.empty()) return;
  sendBuffer.append(data, length);
  if (!connected) return;
  if (!(watch.interest() & mbus::EV_WRITE) && !flush()) return;
  if (!sendBuffer.empty()) watchWrites(true);
}

std::string TcpConnection::endOfReceive(std::string seen) const {
  // A failed send comes first, as it would had it closed at once; then a
  // reset found when the connect was reported.
  if (!sendFailure.empty()) return sendFailure;
  if (!receiveEnd.empty()) return receiveEnd;
  return seen;
}

void TcpConnection::close(std::string reason) {
  shutDown();
  if (!closeReason.empty()) return;
  closeReason = std::move(reason);
  // Never inside the call that failed (connect, write, or whatever the owner
  // was doing in onData): the owner hears of it once the pass's work is done.
  closeNotice.schedule(loop);
}

void TcpConnection::deliverClose() {
  if (onClose) onClose(closeReason);
}
