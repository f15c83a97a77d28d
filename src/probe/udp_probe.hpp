#pragma once
// Command 2: a send/expect script over a connected UDP socket. Sends
// FLD_SEND1 at once, waits for FLD_EXPECT1 in the datagrams that come back,
// sends FLD_SEND2, and so on, as the TCP probe does. Replies success, a
// failure when a receive fails (the peer's port is unreachable, say), when a
// pattern does not compile or when the peer sends too much, or the timeout.
#include <cstdint>
#include <string>

#include "mbus/message.hpp"
#include "net/udp_socket.hpp"
#include "probe/expect_pattern.hpp"
#include "probe/pending_request.hpp"
#include "probe/received_text.hpp"
#include "probe/step_report.hpp"
#include "support/ref_counted.hpp"

class UdpProbe : public PendingRequest {
 public:
  // Creates a probe for msg; it owns itself until it replies.
  static void start(const mbus::message& msg);
  ~UdpProbe() override = default;

 private:
  // Test and fuzz harnesses build a probe on a socket of their own
  // and call begin and the step machine directly, without a network.
  friend class ProbeDriver;

  UdpProbe() = default;

  // Binds the socket's callbacks, compiles the patterns and sends
  // FLD_SEND1: the part of start that follows the network set-up.
  void begin();

  // The step machine, once per datagram or failed receive.
  void onDatagram(const Datagram& datagram);
  const ExpectPattern* patternOf(uint32_t s) const;
  void finish();
  // FLD_STEP (failure and timeout) and FLD_RECEIVED.
  void addDetails(mbus::message& reply, bool succeeded) override;

  support::Ref<ExpectPattern> expect1;
  support::Ref<ExpectPattern> expect2;
  support::Ref<ExpectPattern> expect3;
  support::Ref<UdpSocket> udpSocket;
  uint32_t step = 0;
  ReceivedText received;  // payloads since the last step was passed, joined
  RejectPatterns rejects;
  ReceivedExcerpt excerpt;
  bool socketReady = false;  // opened and connected
};
