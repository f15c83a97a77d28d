#pragma once
#include "mbus/message.hpp"

// Placeholder until NetBIOS lookups land: command 3 answers "not
// implemented", command 4 is dropped.
class NetbiosResolver {
 public:
  void startLookup(const mbus::message& msg);
  void sendRawDatagram(const mbus::message& msg);
};

extern NetbiosResolver* theResolver;
void setUpResolver();
