/*
 * Counts the requests and bytes in flight for each sender and for the whole service; admit takes
 * room only when both the sender's share and the service's totals allow it, and release gives it
 * back.
 */
#include "mbus/admission.hpp"

namespace mbus {

bool Admission::admit(SenderShare& sender, size_t cost, std::string& why) {
  // A divisor of 0 is taken as 1; with the default 65000 requests and divisor 2, a sender's share
  // is 32500.
  const size_t d = limits_.senderDivisor ? limits_.senderDivisor : 1;
  if (sender.requests + 1 > limits_.requests / d)
    why = "requests in flight: this sender's share (" + std::to_string(limits_.requests / d) +
          ") is used up";
  else if (sender.bytes + cost > limits_.bytes / d)
    why = "request memory: this sender's share (" + std::to_string(limits_.bytes / d) +
          " bytes) is used up";
  else if (requests_ + 1 > limits_.requests)
    why = "requests in flight: the service's " + std::to_string(limits_.requests) + " are used up";
  else if (bytes_ + cost > limits_.bytes)
    why = "request memory: the service's " + std::to_string(limits_.bytes) + " bytes are used up";
  else {
    ++sender.requests;
    sender.bytes += cost;
    ++requests_;
    bytes_ += cost;
    return true;
  }
  return false;
}

// Takes back exactly what it is given, with no check, so cost must be the one admit took.
void Admission::release(SenderShare& sender, size_t cost) {
  --sender.requests;
  sender.bytes -= cost;
  --requests_;
  bytes_ -= cost;
}

}  // namespace mbus
