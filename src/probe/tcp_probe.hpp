#pragma once
// Command 1: a send/expect script over a TCP connection. Sends FLD_SEND1,
// waits for FLD_EXPECT1, sends FLD_SEND2, waits for FLD_EXPECT2, sends
// FLD_SEND3, waits for FLD_EXPECT3; a missing pattern ends the script after
// the send before it. Replies success with FLD_CONNECTED, failure with the
// connection's close reason, or the timeout error.
#include <cstdint>
#include <string>

#include "mbus/message.hpp"
#include "net/tcp_connection.hpp"
#include "probe/expect_pattern.hpp"
#include "probe/pending_request.hpp"
#include "probe/received_text.hpp"
#include "probe/step_report.hpp"
#include "support/ref_counted.hpp"

class TcpProbe : public PendingRequest {
 public:
  // Creates a probe for msg; it owns itself until it replies.
  static void start(const mbus::message& msg);
  ~TcpProbe() override = default;

 private:
  // Test and fuzz harnesses build a probe on a connection of their own
  // and call begin and the step machine directly, without a network.
  friend class ProbeDriver;

  TcpProbe() = default;

  // Binds the connection's callbacks, compiles the patterns and sends
  // FLD_SEND1: the part of start that follows the network set-up.
  void begin();

  // The step machine: (nullptr, 0) reports the established connection, then
  // each received chunk.
  void onData(const char* data, uint32_t length);
  void onClose(std::string reason);
  const ExpectPattern* patternOf(uint32_t s) const;
  void finish();
  // FLD_STEP (failure and timeout) and FLD_RECEIVED, and FLD_CONNECTED on every reply.
  void addDetails(mbus::message& reply, bool succeeded) override;

  support::Ref<ExpectPattern> expect1;
  support::Ref<ExpectPattern> expect2;
  support::Ref<ExpectPattern> expect3;
  support::Ref<TcpConnection> connection;
  uint32_t step = 0;
  ReceivedText received;  // bytes since the last step was passed
  RejectPatterns rejects;
  ReceivedExcerpt excerpt;
  bool connected = false;  // the connection was reported established
};
