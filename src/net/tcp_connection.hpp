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
#include <cstdint>
#include <functional>
#include <string>

#include "mbus/deferred_call.hpp"
#include "mbus/io_watch.hpp"
#include "mbus/thin_runner.hpp"
#include "mbus/timer.hpp"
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
  // Queues length (> 0) bytes; sent at once when nothing waits and the
  // connection is up, otherwise in order later. Dropped once closed.
  void write(const char* data, size_t length);
  // Closes with reason; the first reason wins and reaches onClose once.
  void close(std::string reason);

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
};
