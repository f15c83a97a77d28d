#pragma once
// How a service on a bus stops (SIGTERM, SIGINT): it takes nothing new, lets
// the requests in flight finish for a while, answers the rest "service
// stopping", and pushes out every reply its senders still read, all within
// a bound counted from the signal.
#include <cstdint>

namespace mbus {

class Looper;
class ServerTransport;

// The time requests in flight may take to finish: 5 s.
inline constexpr uint32_t kStopGraceUnits = 500;
// The whole drain, replies pushed out included: 10 s. A sender that stops
// reading cannot keep the service past it.
inline constexpr uint32_t kStopDeadlineUnits = 1000;

// Another road requests come in by besides the bus (an HTTP endpoint, say),
// registered with Looper::addStopParticipant. The drain treats it as it
// treats the transport: it stops taking at the signal, its answers still
// being written are waited for, and it is closed at the end. Its requests in
// flight are in the Looper's InFlightSet like any other.
class StopParticipant {
 public:
  virtual ~StopParticipant() = default;
  // No new requests from now on; those taken still get their answers.
  virtual void stopTaking() = 0;
  // Every answer it has so far has been written, or its receiver is gone.
  virtual bool flushed() const = 0;
  // The end of the drain, with the loop still usable.
  virtual void close() = 0;
};

// Runs loop passes on looper until transport is drained or the deadline
// passes, then closes transport. The stop participants of looper drain
// alongside. Called once run() has stopped, outside a
// pass. Every request in flight has ended when it returns.
void drainForStop(Looper& looper, ServerTransport& transport);

}  // namespace mbus
