#pragma once
#include "mbus/message.hpp"
#include "request/pending_request.hpp"

// Placeholder until the TCP probe lands: answers "not implemented".
class TcpProbe : public PendingRequest {
 public:
  static void start(const mbus::message& msg);
};
