#pragma once
#include "mbus/message.hpp"
#include "request/pending_request.hpp"

// Placeholder until the UDP probe lands: answers "not implemented".
class UdpProbe : public PendingRequest {
 public:
  static void start(const mbus::message& msg);
};
