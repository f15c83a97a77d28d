#include "net/tcp_connection.hpp"

#include <fcntl.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "mbus/errors.hpp"
#include "support/ip_addr.hpp"

char recvBuffer[kRecvBufferSize];

namespace {

// Plain bytes handed to one SSL_write at most: one full record.
constexpr size_t kTlsWriteChunk = 16 * 1024;
// Records read in one readiness report at most, so that one peer cannot
// hold the loop; the rest waits for the next pass.
constexpr int kTlsReadsPerEvent = 4;

}  // namespace

TcpConnection::~TcpConnection() {
  shutDown();
}

void TcpConnection::shutDown() {
  connectTimer.cancel();
  // Out of the loop before the close, so a reused descriptor number is
  // never watched on this connection's behalf. The close itself takes the
  // socket out of the epoll set: it is the only reference to it (see connect).
  watch.stopForClose();
  if (ssl_) {
    // A certificate received before the end is still reported.
    if (tls_ == Tls::Handshake) keepPeer();
    SSL_free(ssl_);
    ssl_ = nullptr;
  }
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

void TcpConnection::adopt(int fd) {
  descriptor = fd;
  if (::fcntl(descriptor, F_SETFL, O_NONBLOCK) < 0) {
    close(mbus::sysctlErrorStr("fcntl O_NONBLOCK", errno));
    return;
  }
  if (auto err =
          watch.start(loop, descriptor, mbus::EV_WRITE, [this](unsigned) { finishConnect(); }))
    close(*err);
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
  if (tls_ != Tls::Off) {
    // Implicit TLS: the owner hears of the connection once the handshake is
    // done. Bytes written before startTls leave first, in the clear.
    if (plainLeft_ == 0) return handshake();
    if (auto failed = watch.setInterest(mbus::EV_READ | mbus::EV_WRITE)) close(*failed);
    return;
  }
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
  if (tls_ != Tls::Off && plainLeft_ == 0) {
    if (tls_ == Tls::Handshake) return handshake();
    const unsigned writeOn = writeWantsRead_ ? mbus::EV_READ : mbus::EV_WRITE;
    if (!sendBuffer.empty() && (events & writeOn) && !flushTls()) return;
    const unsigned readOn = readWantsWrite_ ? mbus::EV_WRITE : mbus::EV_READ;
    if (descriptor >= 0 && (events & readOn)) readTls();
    return;
  }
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
  // Before a handshake only the bytes written before startTls leave here.
  const size_t length = tls_ != Tls::Off ? plainLeft_ : sendBuffer.size();
  // MSG_NOSIGNAL: a peer's reset must end in a close reason, not SIGPIPE.
  const ssize_t n = ::send(descriptor, sendBuffer.data(), length, MSG_NOSIGNAL);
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
  if (tls_ != Tls::Off) {
    plainLeft_ -= static_cast<size_t>(n);
    // The handshake begins on the next writable report, from the loop.
    return plainLeft_ ? true : watchWrites(true);
  }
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
  const bool idle = sendBuffer.empty();
  sendBuffer.append(data, length);
  if (!connected) return;
  if (tls_ != Tls::Off && plainLeft_ == 0) {
    // Waits for the handshake, or for an SSL_write that must be repeated.
    if (tls_ == Tls::Up && idle) flushTls();
    return;
  }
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

bool TcpConnection::startTls(const net::TlsOptions& options) {
  if (!closeReason.empty() || ssl_) return false;
  std::string why;
  SSL_CTX* ctx = net::tlsContext(options.caPem, why);
  ssl_ = ctx ? SSL_new(ctx) : nullptr;
  if (!ssl_) {
    close(ctx ? net::tlsFailureText(SSL_ERROR_SSL, 0) : "tls: CA certificates: " + why);
    return false;
  }
  if (!options.serverName.empty()) {
    const char* name = options.serverName.c_str();
    // An address is checked against the certificate's IP names and, as
    // RFC 6066 asks, never sent as SNI.
    if (support::IPAddr::parse(options.serverName) || support::IP6Addr::parse(options.serverName)) {
      X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl_), name);
    } else {
      SSL_set_tlsext_host_name(ssl_, name);
      SSL_set1_host(ssl_, name);
    }
  }
  verify_ = options.verify;
  tls_ = Tls::Handshake;
  plainLeft_ = sendBuffer.size();
  // Driven from the loop: STARTTLS begins on the next writable report.
  if (connected && plainLeft_ == 0) return watchWrites(true);
  return true;
}

void TcpConnection::handshake() {
  if (!SSL_get_rbio(ssl_)) {
    BIO* bio = net::socketBio(descriptor);
    if (!bio) return close(net::tlsFailureText(SSL_ERROR_SSL, 0));
    SSL_set_bio(ssl_, bio, bio);
  }
  ERR_clear_error();
  const int r = SSL_connect(ssl_);
  if (r != 1) {
    const int sys = errno;
    const int err = SSL_get_error(ssl_, r);
    if (err == SSL_ERROR_WANT_READ || err == SSL_ERROR_WANT_WRITE) {
      const unsigned interest =
          err == SSL_ERROR_WANT_READ ? mbus::EV_READ : mbus::EV_READ | mbus::EV_WRITE;
      if (watch.interest() != interest)
        if (auto failed = watch.setInterest(interest)) close(*failed);
      return;
    }
    keepPeer();
    return close(net::tlsFailureText(err, sys));
  }
  keepPeer();
  if (verify_) {
    if (!SSL_get0_peer_certificate(ssl_)) return close("tls: peer did not return a certificate");
    if (const long v = SSL_get_verify_result(ssl_); v != X509_V_OK)
      return close(std::string("tls: certificate verify failed: ") +
                   X509_verify_cert_error_string(v));
  }
  tls_ = Tls::Up;
  if (!sendBuffer.empty() ? !flushTls() : !updateTlsInterest()) return;
  if (onData) onData(nullptr, 0);
}

bool TcpConnection::flushTls() {
  while (!sendBuffer.empty() && sendFailure.empty()) {
    if (!tlsWriteLength_) tlsWriteLength_ = std::min(sendBuffer.size(), kTlsWriteChunk);
    ERR_clear_error();
    const int n = SSL_write(ssl_, sendBuffer.data(), static_cast<int>(tlsWriteLength_));
    if (n > 0) {
      sendBuffer.erase(0, static_cast<size_t>(n));
      tlsWriteLength_ = 0;
      continue;
    }
    const int sys = errno;
    const int err = SSL_get_error(ssl_, n);
    if (err == SSL_ERROR_WANT_WRITE || err == SSL_ERROR_WANT_READ) {
      writeWantsRead_ = err == SSL_ERROR_WANT_READ;
      return updateTlsInterest();
    }
    if (err == SSL_ERROR_SYSCALL && (sys == EPIPE || sys == ECONNRESET)) {
      // As in the clear: what the peer sent before may still be read.
      ERR_clear_error();
      sendFailure = mbus::sysctlErrorStr("send", sys);
      break;
    }
    close(net::tlsFailureText(err, sys));
    return false;
  }
  writeWantsRead_ = false;
  return updateTlsInterest();
}

void TcpConnection::readTls() {
  for (int i = 0; i < kTlsReadsPerEvent; ++i) {
    ERR_clear_error();
    const int n = SSL_read(ssl_, recvBuffer, sizeof recvBuffer);
    if (n > 0) {
      readWantsWrite_ = false;
      if (onData) onData(recvBuffer, static_cast<uint32_t>(n));
      // Released or closed inside onData: nothing of it is touched again.
      if (descriptor < 0) return;
      if (SSL_pending(ssl_) > 0) continue;
      break;
    }
    const int sys = errno;
    const int err = SSL_get_error(ssl_, n);
    if (err == SSL_ERROR_WANT_READ || err == SSL_ERROR_WANT_WRITE) {
      readWantsWrite_ = err == SSL_ERROR_WANT_WRITE;
      break;
    }
    if (err == SSL_ERROR_ZERO_RETURN || err == SSL_ERROR_SYSCALL) {
      // The end of the stream, with or without close_notify, or a reset:
      // the same reasons as in the clear.
      ERR_clear_error();
      const bool reset = err == SSL_ERROR_SYSCALL && sys != 0;
      return close(endOfReceive(reset ? mbus::sysctlErrorStr("recv", sys) : "connection closed"));
    }
    return close(endOfReceive(net::tlsFailureText(err, sys)));
  }
  updateTlsInterest();
}

bool TcpConnection::updateTlsInterest() {
  unsigned interest = mbus::EV_READ;
  if ((!sendBuffer.empty() && !writeWantsRead_ && sendFailure.empty()) || readWantsWrite_)
    interest |= mbus::EV_WRITE;
  if (watch.interest() == interest) return true;
  if (auto err = watch.setInterest(interest)) {
    close(*err);
    return false;
  }
  return true;
}

void TcpConnection::keepPeer() {
  peer_ = std::make_unique<net::TlsPeer>(net::describePeer(ssl_));
}

const net::TlsPeer* TcpConnection::tlsPeer() {
  // Mid-handshake the session may have a certificate by now.
  if (ssl_ && tls_ == Tls::Handshake) keepPeer();
  return peer_ && peer_->hasCertificate ? peer_.get() : nullptr;
}
