#pragma once
// The sending side of the bus: what the sonde client uses to reach a service,
// over a transport or in the same process.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "mbus/message.hpp"

namespace mbus {
class Looper;
}

namespace transport {

// Code of the error reply a client makes itself when the bus is lost with
// the request in flight. It never travels on the wire.
inline constexpr uint32_t ERR_BUS_LOST = 0xff0005;

class Client {
 public:
  using ReplyFn = std::function<void(mbus::message&& reply)>;
  virtual ~Client() = default;

  // Sends one command. onReply is called exactly once, on the loop thread,
  // possibly before send returns (in-process). With an empty onReply the
  // command expects no answer (command 4). Destroying the client drops the
  // calls still owed.
  virtual void send(mbus::message msg, ReplyFn onReply) = 0;
  // True once everything sent has left the process.
  virtual bool flushed() const = 0;
};

struct ClientOptions {
  // How long a command may take at the service (the caller's own time
  // limit). A transport that can lose a request on the way gives it up this
  // long, plus a grace for the crossing, after sending it.
  uint32_t timeLimitMs = 10000;
};

// A client that hands commands to a Looper in the same process, by the road
// a transport takes: encoded, then decoded and checked as any bus message.
std::unique_ptr<Client> inProcessClient(mbus::Looper& looper);

}  // namespace transport
