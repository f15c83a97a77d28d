// sonded: the probe service. Joins the bus named by SONDE_BUS and runs until
// SIGINT or SIGTERM.
#include "service/probe_looper.hpp"

int main() {
  ProbeLooper looper;
  prepareService(looper);
  looper.run();
  return looper.exitStatus();
}
