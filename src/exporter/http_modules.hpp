#pragma once
// The probe modules /probe runs: read from a YAML file (SONDE_MODULES). A
// module fixes everything of a command but its target.
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "protocol/probe_script.hpp"

namespace exporter {

// The address family a module probes a target name by: auto takes IPv4
// when the name has it, else IPv6.
enum class IpProtocol { Auto, Ip4, Ip6 };
const char* ipProtocolName(IpProtocol p);

struct ProbeModule {
  std::string name;
  protocol::ProbeScript script;  // checked by its own rules
  IpProtocol ipProtocol = IpProtocol::Auto;
};

using ModuleSet = std::map<std::string, ProbeModule>;

// Most bytes a module file may hold: it is read and parsed whole, on the
// loop, at every reload.
inline constexpr size_t kMaxModuleFileBytes = 256 << 10;
// The longest timeout a module may have: a /probe holds a connection of the
// HTTP road for as long.
inline constexpr uint32_t kMaxModuleTimeoutMs = 60000;

// Reads and checks the module file at path. False with one line in error:
// "<path>:<line>: <problem>" (no line when the file cannot be read). YAML
// aliases are refused: a few bytes of them can stand for gigabytes.
bool loadModules(const std::string& path, ModuleSet& out, std::string& error);
// The same for YAML text; name stands for the file in error, and its folder
// is where a module's relative ca_file is looked for.
bool parseModules(const std::string& text, const std::string& name, ModuleSet& out,
                  std::string& error);

}  // namespace exporter
