#include "exporter/http_modules.hpp"

#include <yaml-cpp/yaml.h>

#include <fstream>
#include <optional>
#include <sstream>

#include "protocol/fields.hpp"
#include "support/duration.hpp"
#include "support/pattern_engine.hpp"

namespace exporter {

namespace {

// Default time limits, as the command-line client has them.
constexpr uint32_t kDefaultProbeTimeoutMs = 5000;
constexpr uint32_t kDefaultNetbiosTimeoutMs = 1000;
constexpr size_t kMaxSteps = 3;
// Bytes of one send or pattern: as much as a bus message may carry is far
// more than any probe needs.
constexpr size_t kMaxStepBytes = 64 * 1024;

// A problem at a node: yaml-cpp counts lines from 0.
struct Problem {
  int line;
  std::string text;
};

Problem at(const YAML::Node& node, std::string text) {
  return {node.Mark().line + 1, std::move(text)};
}

std::optional<Problem> scalarString(const YAML::Node& node, const std::string& what,
                                    std::string& out) {
  if (!node.IsScalar()) return at(node, what + " must be a string");
  out = node.Scalar();
  if (out.size() > kMaxStepBytes)
    return at(node, what + " is longer than " + std::to_string(kMaxStepBytes) + " bytes");
  return std::nullopt;
}

std::optional<Problem> scalarBool(const YAML::Node& node, const std::string& what, bool& out) {
  const std::string& s = node.IsScalar() ? node.Scalar() : std::string();
  if (s == "true") {
    out = true;
  } else if (s == "false") {
    out = false;
  } else {
    return at(node, what + " must be true or false");
  }
  return std::nullopt;
}

std::optional<Problem> checkPattern(const YAML::Node& node, const std::string& what,
                                    const std::string& pattern) {
  if (pattern.empty()) return std::nullopt;
  support::ReProgram program;
  if (support::reMake(program, pattern.data(), pattern.data() + pattern.size(), 0, 0) != 0)
    return at(node, what + " /" + pattern + "/ does not compile: " + support::reError(program));
  return std::nullopt;
}

std::optional<Problem> readStep(const YAML::Node& node, size_t index, ProbeStep& step) {
  const std::string where = "step " + std::to_string(index + 1);
  if (!node.IsMap()) return at(node, where + " must be a map of send, expect, reject");
  for (const auto& kv : node) {
    const std::string key = kv.first.Scalar();
    std::string* field = key == "send"     ? &step.send
                         : key == "expect" ? &step.expect
                         : key == "reject" ? &step.reject
                                           : nullptr;
    if (!field) return at(kv.first, where + ": unknown key '" + key + "'");
    if (auto p = scalarString(kv.second, where + " " + key, *field)) return p;
    if (key != "send")
      if (auto p = checkPattern(kv.second, where + " " + key, *field)) return p;
  }
  return std::nullopt;
}

std::optional<Problem> readModule(const std::string& name, const YAML::Node& node, ProbeModule& m) {
  m.name = name;
  const std::string where = "module " + name;
  if (!node.IsMap()) return at(node, where + " must be a map");
  const YAML::Node prober = node["prober"];
  if (!prober) return at(node, where + ": prober is missing (tcp, udp or netbios)");
  m.prober = prober.IsScalar() ? prober.Scalar() : "";
  m.command = m.prober == "tcp"       ? CMD_TCP_PROBE
              : m.prober == "udp"     ? CMD_UDP_PROBE
              : m.prober == "netbios" ? CMD_NETBIOS_LOOKUP
                                      : 0;
  if (!m.command) return at(prober, where + ": prober must be tcp, udp or netbios");
  m.timeoutMs = m.command == CMD_NETBIOS_LOOKUP ? kDefaultNetbiosTimeoutMs : kDefaultProbeTimeoutMs;
  for (const auto& kv : node) {
    const std::string key = kv.first.Scalar();
    const YAML::Node& v = kv.second;
    if (key == "prober") continue;
    if (key == "timeout") {
      std::string why;
      auto ms = v.IsScalar() ? support::parseDuration(v.Scalar(), why) : std::nullopt;
      if (!ms) return at(v, where + ": timeout: " + (why.empty() ? "must be a duration" : why));
      m.timeoutMs = *ms;
    } else if (key == "skip_first_expect" || key == "no_initial_send") {
      if (m.command != CMD_TCP_PROBE) return at(kv.first, where + ": " + key + " is for tcp only");
      bool& flag = key == "skip_first_expect" ? m.skipFirstExpect : m.noInitialSend;
      if (auto p = scalarBool(v, where + ": " + key, flag)) return p;
    } else if (key == "steps") {
      if (m.command == CMD_NETBIOS_LOOKUP)
        return at(kv.first, where + ": a netbios module has no steps");
      if (!v.IsSequence()) return at(v, where + ": steps must be a list");
      if (v.size() > kMaxSteps) return at(v, where + ": at most 3 steps");
      for (size_t i = 0; i < v.size(); ++i) {
        ProbeStep step;
        if (auto p = readStep(v[i], i, step)) return p;
        m.steps.push_back(std::move(step));
      }
    } else {
      return at(kv.first, where + ": unknown key '" + key + "'");
    }
  }
  if (m.command == CMD_UDP_PROBE && (m.steps.empty() || m.steps[0].send.empty()))
    return at(node, where + ": a udp module needs a send in its first step");
  return std::nullopt;
}

std::optional<Problem> readFile(const YAML::Node& root, ModuleSet& out) {
  if (!root.IsMap()) return at(root, "the file must be a map with the key 'modules'");
  for (const auto& kv : root)
    if (kv.first.Scalar() != "modules")
      return at(kv.first, "unknown key '" + kv.first.Scalar() + "'");
  const YAML::Node modules = root["modules"];
  if (!modules) return at(root, "no 'modules' key");
  if (!modules.IsMap()) return at(modules, "modules must be a map of names to modules");
  for (const auto& kv : modules) {
    const std::string name = kv.first.Scalar();
    if (name.empty()) return at(kv.first, "a module name is empty");
    if (out.count(name)) return at(kv.first, "module " + name + " is defined twice");
    ProbeModule m;
    if (auto p = readModule(name, kv.second, m)) return p;
    out.emplace(name, std::move(m));
  }
  return std::nullopt;
}

}  // namespace

bool parseModules(const std::string& text, const std::string& name, ModuleSet& out,
                  std::string& error) {
  // yaml-cpp reports by exception; nothing else here throws.
  ModuleSet parsed;
  std::optional<Problem> problem;
  try {
    problem = readFile(YAML::Load(text), parsed);
  } catch (const YAML::Exception& e) {
    problem = Problem{e.mark.is_null() ? 0 : e.mark.line + 1, e.msg};
  }
  if (problem) {
    error = name + ":" + std::to_string(problem->line) + ": " + problem->text;
    return false;
  }
  out = std::move(parsed);
  return true;
}

bool loadModules(const std::string& path, ModuleSet& out, std::string& error) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    error = path + ": cannot read the module file";
    return false;
  }
  std::string text(kMaxModuleFileBytes + 1, '\0');
  in.read(text.data(), static_cast<std::streamsize>(text.size()));
  text.resize(static_cast<size_t>(in.gcount()));
  if (text.size() > kMaxModuleFileBytes) {
    error = path + ": larger than " + std::to_string(kMaxModuleFileBytes) + " bytes";
    return false;
  }
  return parseModules(text, path, out, error);
}

}  // namespace exporter
