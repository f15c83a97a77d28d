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

// Runs loop passes on looper until transport is drained or the deadline
// passes, then closes transport. Called once run() has stopped, outside a
// pass. Every request in flight has ended when it returns.
void drainForStop(Looper& looper, ServerTransport& transport);

}  // namespace mbus
