#pragma once
// NetBIOS node-status lookups (command 3) and raw datagrams (command 4), all
// through one shared UDP socket; what a loop pass sends leaves in one batch.
// Answers are matched to lookups by transaction id and queried address.
#include "mbus/allocator.hpp"
#include "mbus/message.hpp"
#include "net/datagram_batch.hpp"
#include "net/udp_socket.hpp"
#include "netbios/netbios_request.hpp"
#include "support/ref_counted.hpp"

namespace mbus {
class Looper;
}

class NetbiosResolver {
 public:
  // Its socket and lookups run on looper; the lookups answer through it.
  explicit NetbiosResolver(mbus::Looper& looper);

  // Command 3: answered later by the lookup, or at once when it cannot start.
  void startLookup(const mbus::message& msg);
  // Command 4: one datagram of FLD_PAYLOAD to FLD_ADDRESS:FLD_PORT, never answered.
  void sendRawDatagram(const mbus::message& msg);
  // Every datagram that reaches the shared socket.
  void onResponse(const Datagram& d);
  // A query or raw datagram the system refused to send.
  void onSendFailed(const void* owner, uint32_t id, int error);

  mbus::Looper& looper;
  support::Ref<UdpSocket> udpSocket;
  // Queries and raw datagrams waiting for the end of the pass.
  DatagramBatch outgoing;
  NetbiosRequest::PendingMap pending;
  mbus::Allocator ids;
};

// The process's resolver, set by setUpResolver() before the loop runs.
extern NetbiosResolver* theResolver;
// Creates the resolver and its bound socket on looper and publishes it in
// theResolver.
void setUpResolver(mbus::Looper& looper);
