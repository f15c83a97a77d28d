#pragma once
// The client's command line: options may stand before or after the command;
// everything is checked here, before a single command is sent.
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "cli/sweep.hpp"
#include "cli/target_file.hpp"
#include "cli/targets.hpp"
#include "mbus/message.hpp"

namespace cli {

struct Invocation {
  std::string bus;  // empty: the service runs in this process
  SweepOptions sweep;
  mbus::message base;  // the command's fields, sent once per target
  TargetList targets;  // host names still to be resolved
  // -f: read as its targets are sent; fileTargets, how many it names when
  // it could be counted beforehand.
  std::unique_ptr<TargetFile> file;
  std::optional<uint64_t> fileTargets;
  bool ipv6First = false;  // -6: names resolve to IPv6 first
  bool ipv4Only = false;   // netbios: names resolve to IPv4 only
};

// What parseCommandLine decided: a run, or an exit status (help and
// --version printed, or a usage error reported in one line on stderr).
struct Parsed {
  std::optional<Invocation> run;
  int exitStatus = 0;
};

// busFromEnv is $SONDE_BUS (nullptr when unset): the default bus.
Parsed parseCommandLine(int argc, char** argv, const char* busFromEnv);

}  // namespace cli
