// sonded: the probe service. Joins the bus named by SONDE_BUS and runs until
// SIGINT or SIGTERM.
#include <iostream>

#include "service/probe_looper.hpp"
#include "transport/transport.hpp"

int main() {
  ProbeLooper looper;
  prepareService(looper);
  std::string error;
  if (!mbus::joinConfiguredBus(looper, error)) {
    std::cerr << "sonded: " << error << std::endl;
    return 2;
  }
  looper.run();
  return looper.exitStatus();
}
