#pragma once
// The probe modules /probe runs: read from a YAML file (SONDE_MODULES). A
// module fixes everything of a command but its target.
#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace exporter {

struct ProbeStep {
  std::string send, expect, reject;
};

struct ProbeModule {
  std::string name;
  std::string prober;  // tcp | udp | netbios
  uint32_t command = 0;
  uint32_t timeoutMs = 0;
  bool skipFirstExpect = false;
  bool noInitialSend = false;
  std::vector<ProbeStep> steps;  // at most 3
};

using ModuleSet = std::map<std::string, ProbeModule>;

// Most bytes a module file may hold: it is read whole.
inline constexpr size_t kMaxModuleFileBytes = 1 << 20;

// Reads and checks the module file at path. False with one line in error:
// "<path>:<line>: <problem>" (no line when the file cannot be read).
bool loadModules(const std::string& path, ModuleSet& out, std::string& error);
// The same for YAML text; name stands for the file in error.
bool parseModules(const std::string& text, const std::string& name, ModuleSet& out,
                  std::string& error);

}  // namespace exporter
