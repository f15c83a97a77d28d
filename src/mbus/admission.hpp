#pragma once
// Room for requests in flight: what they may hold in all (requests, bytes)
// and what one sender may hold of it, so that no sender can take what the
// others need. A request is admitted before it is dispatched and gives its
// room back with its reply.
#include <cstddef>
#include <memory>
#include <string>

#include "mbus/in_flight.hpp"

namespace mbus {

// What one sender (a unix connection, a NATS inbox, the HTTP endpoint) has
// in flight. Made by the transport, one per sender, shared by its requests.
struct SenderShare {
  size_t requests = 0;
  size_t bytes = 0;
  // Its requests' work, which a transport whose sender can go away (a unix
  // connection) ends when it goes: work.cancelAll(), between passes.
  InFlightSet work;
};

class Admission {
 public:
  struct Limits {
    size_t requests = 65000;
    size_t bytes = size_t{128} << 20;
    // The part of either limit one sender may hold: 1 / senderDivisor.
    size_t senderDivisor = 2;
  };
  Admission() = default;
  explicit Admission(const Limits& limits) : limits_(limits) {}

  // Takes room for one request of cost bytes; false with the reason
  // ("<what> of this sender", "<what> of the service") when there is none.
  bool admit(SenderShare& sender, size_t cost, std::string& why);
  void release(SenderShare& sender, size_t cost);

  const Limits& limits() const { return limits_; }
  // New limits, for what is admitted from now on.
  void setLimits(const Limits& limits) { limits_ = limits; }
  size_t requests() const { return requests_; }
  size_t bytes() const { return bytes_; }

 private:
  Limits limits_;
  size_t requests_ = 0;
  size_t bytes_ = 0;
};

}  // namespace mbus
