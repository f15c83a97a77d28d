// sonded: the probe service. Joins the bus named by SONDE_BUS and runs until
// SIGINT or SIGTERM.
#include <unistd.h>

#include <iostream>

#include "mbus/diag_writer.hpp"
#include "service/probe_looper.hpp"
#include "transport/transport.hpp"

int main() {
  ProbeLooper looper;
  // A reader that stops reading must never stall the loop.
  mbus::DiagWriter output(looper, STDOUT_FILENO);
  prepareService(looper);
  std::string error;
  if (!mbus::joinConfiguredBus(looper, error)) {
    std::cerr << "sonded: " << error << std::endl;
    return 2;
  }
  looper.run();
  return looper.exitStatus();
}
