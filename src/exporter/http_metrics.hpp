#pragma once
// The text /metrics answers: the commands' counts (CommandMetrics), the
// service's gauges and the standard process_* metrics.
#include <string>

#include "exporter/command_metrics.hpp"
#include "mbus/looper.hpp"

namespace exporter {

struct ServiceGauges {
  double loopLagSeconds = 0;      // how late the last lag probe timer fired
  double loopLagMaxSeconds = 0;   // the worst seen so far
  size_t httpConnections = 0;     // HTTP connections open now
  size_t httpProbesWaiting = 0;   // /probe requests held open for their reply
  size_t httpProbesRunning = 0;   // probes /probe sent whose reply has not come
  uint64_t httpRefused = 0;       // connections refused over a connection limit
  uint64_t httpAcceptPauses = 0;  // times accepting paused for want of descriptors
  size_t httpNamesResolving = 0;  // target names whose queries are still running
  size_t modules = 0;
  double modulesLoadedAt = 0;  // unix time of the last good module file load
  uint64_t reloadFailures = 0;
};

std::string metricsText(const mbus::Looper& looper, const CommandMetrics& commands,
                        const ServiceGauges& gauges);
// process_* metrics from /proc; families a kernel does not offer are left out.
void renderProcessMetrics(std::string& out);

}  // namespace exporter
