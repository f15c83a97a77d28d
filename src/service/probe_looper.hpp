#pragma once
#include <string>

#include "mbus/looper.hpp"

// The probe service on the bus: routes command codes 1 to 4 to the probes
// and the NetBIOS resolver, every other code to the runtime.
class ProbeLooper : public mbus::Looper {
 public:
  ProbeLooper();
  void handleCmd(const mbus::message& msg, unsigned arg) override;
  // Hands the receive budget to the probes; the instance's name goes on
  // every reply from then on.
  void applySettings(const mbus::RuntimeSettings& settings) override;

 protected:
  void addReplyFields(mbus::message& reply) override;

 private:
  // Empty in the client's own process: its replies go nowhere else.
  std::string instance_;
};

// Start-up after construction: the permission value of commands 1 to 4,
// then the shared NetBIOS resolver. Used by sonded and by the in-process client.
void prepareService(ProbeLooper& looper);
