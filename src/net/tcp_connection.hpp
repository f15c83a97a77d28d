#pragma once
// A non-blocking TCP client (IPv4 or IPv6) connection on the socket loop: asynchronous
// connect bounded by its own timer, a send buffer that drains as the kernel
// takes bytes, and every received chunk handed to onData.
//
// The owner hears from the connection only from the loop, never inside one
// of its own calls: the established connection as onData(nullptr, 0), each
// chunk as onData(data, n), and the first failure, once, as onClose(reason)
// at the end of the loop pass, after the call that failed has returned. The
// owner may release the connection inside any callback: it closes at once
// and is destroyed after the pass. Once released, nothing of the connection
// runs again and no callback reaches the owner.
//
// TLS (startTls) runs on the same socket through OpenSSL's own socket BIO
// (SSL_set_fd), not memory BIOs: records are read straight from the kernel
// into OpenSSL's one record buffer, with no second copy and no second
// buffer per connection, and the readiness the loop reports is the socket's.
// The handshake is driven by that readiness; what the owner writes meanwhile
// waits, and is encrypted once the handshake is done.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "mbus/deferred_call.hpp"
#include "mbus/io_watch.hpp"
#include "mbus/thin_runner.hpp"
#include "mbus/timer.hpp"
#include "net/tls_context.hpp"
#include "support/ip_addr.hpp"
#include "support/ref_counted.hpp"

inline constexpr size_t kRecvBufferSize = 8192;
// The one receive buffer of all connections. The pointer onData gets points
// here and is valid only until onData returns.
extern char recvBuffer[kRecvBufferSize];

// Timer units (10 ms) a connect attempt may take.
inline constexpr uint32_t kConnectTimeoutUnits = 1000;

class TcpConnection : public support::RefCounted {
 public:
  using DataFn = std::function<void(const char* data, uint32_t length)>;
  using CloseFn = std::function<void(std::string reason)>;

  // On loop: its descriptor, timer and close notice live there.
  explicit TcpConnection(mbus::ThinRunner& loop) : loop(loop) {}
  ~TcpConnection() override;

  // Starts connecting to address (network byte order) and the low 16 bits of
  // port. Called once. Failures reach onClose on a later pass.
  void connect(uint32_t address, uint32_t port);
  // The same for an endpoint of either family.
  void connect(const support::Endpoint& to);
  // Takes a descriptor that is connected already (one end of a socketpair,
  // for harnesses that play the peer), instead of connect; it is reported
  // as a connect is, from the loop. The connection owns and closes it.
  void adopt(int fd);
  // Queues length (> 0) bytes; sent at once when nothing waits and the
  // connection is up, otherwise in order later. Dropped once closed.
  void write(const char* data, size_t length);
  // Closes with reason; the first reason wins and reaches onClose once.
  void close(std::string reason);

  // Runs TLS over the connection: from the connect when called before it
  // completes (implicit TLS), else once what was written before has left
  // (STARTTLS). Writes from here on wait for the handshake and go out
  // encrypted. The owner hears of the finished handshake as onData(nullptr,
  // 0) (for implicit TLS instead of the connect's), of a failure as
  // onClose("tls: <reason>"), and of a certificate that fails verification,
  // with options.verify, as onClose("tls: certificate verify failed: <why>").
  // Called once; false, closing with the reason, when options cannot be used.
  bool startTls(const net::TlsOptions& options);
  enum class Tls { Off, Handshake, Up };
  Tls tls() const { return tls_; }
  // The session and certificate once a certificate was received (the
  // handshake may have failed since); null before, or without TLS.
  const net::TlsPeer* tlsPeer();

  DataFn onData;
  CloseFn onClose;

  int fd() const { return descriptor; }
  bool isConnected() const { return connected; }
  size_t pending() const { return sendBuffer.size(); }

 protected:
  // Shuts the descriptor and the timer now; the memory goes after the pass,
  // since the release may come from inside onData or onClose.
  void lastReleased() override;

 private:
  bool flush();
  // Adds or drops write interest; false when the loop refused (closed then).
  bool watchWrites(bool on);
  void finishConnect();
  void handleEvents(unsigned events);
  // TLS: the handshake's next move, the encrypted writes and reads.
  void handshake();
  bool flushTls();
  void readTls();
  // Read always; write while encrypted bytes wait or a read needs it.
  bool updateTlsInterest();
  void keepPeer();
  void shutDown();
  void deliverClose();
  // The close reason once the receive side has ended with seen.
  std::string endOfReceive(std::string seen) const;

  mbus::ThinRunner& loop;
  int descriptor = -1;
  mbus::IoWatch watch;
  mbus::Timer connectTimer;
  mbus::DeferredCall closeNotice{[this] { deliverClose(); }};
  std::string closeReason;
  bool connected = false;
  std::string sendBuffer;
  // A send the peer's reset refused; the close waits until what the peer
  // sent before has been read.
  std::string sendFailure;
  // The reset found when the connect was reported, with bytes still to read.
  std::string receiveEnd;

  ssl_st* ssl_ = nullptr;
  Tls tls_ = Tls::Off;
  bool verify_ = false;
  // Bytes at the front of sendBuffer written before startTls: they leave in
  // the clear, then the handshake begins.
  size_t plainLeft_ = 0;
  // An SSL_write that must be repeated with the same length.
  size_t tlsWriteLength_ = 0;
  bool writeWantsRead_ = false;
  bool readWantsWrite_ = false;
  // Apart, so that a plain connection does not carry its room.
  std::unique_ptr<net::TlsPeer> peer_;
};
