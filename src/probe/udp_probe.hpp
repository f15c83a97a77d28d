#pragma once
// Command 2: a send/expect script over a connected UDP socket. Sends
// FLD_SEND1 at once, waits for FLD_EXPECT1 in the datagrams that come back,
// sends FLD_SEND2, and so on, as the TCP probe does. Replies success, a
// failure when a receive fails (the peer's port is unreachable, say), when a
// pattern does not compile or when the peer sends too much, or the timeout.
// The steps themselves are the StepEngine's; this class is the socket.
#include <cstdint>
#include <string>
#include <string_view>

#include "mbus/looper.hpp"
#include "mbus/message.hpp"
#include "net/udp_socket.hpp"
#include "probe/pending_request.hpp"
#include "probe/step_engine.hpp"
#include "support/ref_counted.hpp"

class UdpProbe : public PendingRequest, private StepEngine::Transport {
 public:
  // Creates a probe for msg on looper; it owns itself until it replies.
  static void start(mbus::Looper& looper, const mbus::message& msg);
  ~UdpProbe() override = default;

 private:
  // Test and fuzz harnesses build a probe on a socket of their own
  // and call begin and the step machine directly, without a network.
  friend class ProbeDriver;

  explicit UdpProbe(mbus::Looper& looper) : PendingRequest(looper), engine(looper) {}

  // Binds the socket's callbacks, loads the script and sends FLD_SEND1:
  // the part of start that follows the network set-up.
  void begin();

  // The step machine, once per datagram or failed receive.
  void onDatagram(const Datagram& datagram);
  void sendBytes(std::string_view bytes) override;
  void settle(StepEngine::Verdict verdict) override;
  void finish();
  // FLD_STEP (failure and timeout) and FLD_RECEIVED.
  void addDetails(mbus::message& reply, bool succeeded) override;

  support::Ref<UdpSocket> udpSocket;
  StepEngine engine;
  bool socketReady = false;  // opened and connected
};
