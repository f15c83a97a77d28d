#pragma once
// Command 1: a send/expect script over a TCP connection. Sends FLD_SEND1,
// waits for FLD_EXPECT1, sends FLD_SEND2, waits for FLD_EXPECT2, sends
// FLD_SEND3, waits for FLD_EXPECT3; a missing pattern ends the script after
// the send before it. Replies success with FLD_CONNECTED, failure with the
// connection's close reason, or the timeout error. The steps themselves are
// the StepEngine's; this class is the connection.
//
// With TLS (FLD_TLS, or FLD_STARTTLS after a step) the connection runs the
// handshake and checks the certificate; the probe adds FLD_MIN_CERT_DAYS,
// reports a handshake's failure at the step it followed, and puts the
// session's and certificate's facts (fields 30-36) on every reply once a
// certificate was received.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "mbus/looper.hpp"
#include "mbus/message.hpp"
#include "net/tcp_connection.hpp"
#include "probe/pending_request.hpp"
#include "probe/step_engine.hpp"
#include "support/ref_counted.hpp"

class TcpProbe : public PendingRequest, private StepEngine::Transport {
 public:
  // Creates a probe for msg on looper; it owns itself until it replies.
  static void start(mbus::Looper& looper, const mbus::message& msg);
  ~TcpProbe() override = default;

 private:
  // Test and fuzz harnesses build a probe on a connection of their own
  // and call begin and the step machine directly, without a network.
  friend class ProbeDriver;

  explicit TcpProbe(mbus::Looper& looper) : PendingRequest(looper), engine(looper) {}

  // Binds the connection's callbacks, loads the script and queues
  // FLD_SEND1: the part of start that follows the network set-up.
  void begin();

  // (nullptr, 0) reports the established connection, then each received
  // chunk.
  void onData(const char* data, uint32_t length);
  void onClose(std::string reason);
  void sendBytes(std::string_view bytes) override;
  void startTls() override;
  // The failure text when the certificate expires sooner than
  // FLD_MIN_CERT_DAYS allows.
  std::optional<std::string> certificateShortfall();
  void settle(StepEngine::Verdict verdict) override;
  void finish();
  // FLD_STEP (failure and timeout) and FLD_RECEIVED, and FLD_CONNECTED on every reply.
  void addDetails(mbus::message& reply, bool succeeded) override;

  support::Ref<TcpConnection> connection;
  StepEngine engine;
  bool connected = false;  // the connection was reported established
  bool tlsStarted = false;
  bool tlsUp = false;  // handshake done and the certificate accepted
  // The script ended while its STARTTLS handshake ran: success once it is done.
  bool doneAfterHandshake = false;
  // The peer's facts, kept when the connection goes before the reply;
  // apart, so that a plain probe does not carry their room.
  std::unique_ptr<net::TlsPeer> peer;
};
