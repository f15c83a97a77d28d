/*
 * Reads the module file into a ModuleSet. loadModules reads the file under a size cap, and
 * parseModules first walks the YAML events to refuse aliases. It then loads the tree and descends
 * through readFile, readModule and readStep, each returning the first Problem found with its
 * 1-based line. After a module's keys are read, its script's own check runs, and nodeOf maps the
 * item it names back to a node for the line. Results go into a local set that replaces out only on
 * success, so a failed load leaves the caller's modules as they were.
 */
#include "exporter/http_modules.hpp"

#include <yaml-cpp/eventhandler.h>
#include <yaml-cpp/parser.h>
#include <yaml-cpp/yaml.h>

#include <optional>
#include <sstream>

#include "protocol/fields.hpp"
#include "protocol/tls_request.hpp"
#include "support/duration.hpp"
#include "support/read_file.hpp"

namespace exporter {

namespace {

// A problem at a node: yaml-cpp counts lines from 0.
struct Problem {
  // 1-based, or 0 when a yaml-cpp error carries no position.
  int line;
  std::string text;
};

Problem at(const YAML::Node& node, std::string text) {
  return {node.Mark().line + 1, std::move(text)};
}

std::optional<Problem> scalarBool(const YAML::Node& node, const std::string& what, bool& out) {
  // Only the exact scalars true and false pass; yes, True or a map all fail.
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

// A whole number from 0 to 2^32-1.
std::optional<Problem> scalarU32(const YAML::Node& node, const std::string& what,
                                 std::optional<uint32_t>& out) {
  const std::string& s = node.IsScalar() ? node.Scalar() : std::string();
  uint64_t v = 0;
  // Ten digits fit in 64 bits with room to spare, so v cannot overflow before the range test;
  // 4294967296 has ten digits and fails that test. out is set only on success.
  bool ok = !s.empty() && s.size() <= 10;
  for (char c : s) {
    ok = ok && c >= '0' && c <= '9';
    v = v * 10 + uint64_t(c - '0');
  }
  if (!ok || v > UINT32_MAX) return at(node, what + " must be a whole number");
  out = uint32_t(v);
  return std::nullopt;
}

// ca_file: read now, so that a file that cannot serve fails the load and the
// modules in use stay; a relative path is taken from the module file's folder.
std::optional<Problem> readCaFile(const YAML::Node& v, const std::string& where,
                                  const std::string& folder, std::string& pem) {
  if (!v.IsScalar() || v.Scalar().empty()) return at(v, where + ": ca_file must be a file name");
  std::string path = v.Scalar();
  // When the module file is named without a slash, folder is empty and a relative ca_file stays
  // relative to the working directory.
  if (path[0] != '/' && !folder.empty()) path = folder + "/" + path;
  std::string why;
  auto read = protocol::readCaFile(path, why);
  if (!read) return at(v, where + ": ca_file: " + why);
  pem = std::move(*read);
  return std::nullopt;
}

// How the module file names the items of a script.
std::string keyName(protocol::ScriptItem item, size_t step) {
  // Passed to ProbeScript::check to name items in its messages. Steps count from 1, so Send at
  // index 0 becomes "step 1 send".
  const std::string where = "step " + std::to_string(step + 1) + " ";
  switch (item) {
    case protocol::ScriptItem::SkipFirstExpect:
      return "skip_first_expect";
    case protocol::ScriptItem::NoInitialSend:
      return "no_initial_send";
    case protocol::ScriptItem::Steps:
      return "steps";
    case protocol::ScriptItem::Send:
      return where + "send";
    case protocol::ScriptItem::Expect:
      return where + "expect";
    case protocol::ScriptItem::Reject:
      return where + "reject";
    case protocol::ScriptItem::Tls:
      return "tls";
    case protocol::ScriptItem::StartTls:
      return "starttls_after";
    case protocol::ScriptItem::ServerName:
      return "server_name";
    case protocol::ScriptItem::Insecure:
      return "insecure";
    case protocol::ScriptItem::CaPem:
      return "ca_file";
    case protocol::ScriptItem::MinCertDays:
      return "min_cert_days";
  }
  // Reached only by a value outside the enum.
  return "";
}

std::optional<Problem> readStep(const YAML::Node& node, size_t index, protocol::ScriptStep& step) {
  const std::string where = "step " + std::to_string(index + 1);
  if (!node.IsMap()) return at(node, where + " must be a map of send, expect, reject");
  for (const auto& kv : node) {
    const std::string key = kv.first.Scalar();
    // Keys that are not given leave the step's field as it was.
    std::string* field = key == "send"     ? &step.send
                         : key == "expect" ? &step.expect
                         : key == "reject" ? &step.reject
                                           : nullptr;
    if (!field) return at(kv.first, where + ": unknown key '" + key + "'");
    if (!kv.second.IsScalar()) return at(kv.second, where + " " + key + " must be a string");
    *field = kv.second.Scalar();
  }
  return std::nullopt;
}

// The node a script problem is about, for its line: the key or value it
// names, else the module.
YAML::Node nodeOf(const YAML::Node& module, const protocol::ScriptProblem& p) {
  using protocol::ScriptItem;
  // The key node is preferred so the line points at the key; without the key, the map itself is
  // used.
  auto keyNode = [&](const YAML::Node& map, const char* key) -> YAML::Node {
    for (const auto& kv : map)
      if (kv.first.Scalar() == key) return kv.first;
    return map;
  };
  switch (p.item) {
    case ScriptItem::SkipFirstExpect:
      return keyNode(module, "skip_first_expect");
    case ScriptItem::NoInitialSend:
      return keyNode(module, "no_initial_send");
    case ScriptItem::Steps:
      return module["steps"] ? module["steps"] : module;
    case ScriptItem::Send:
    case ScriptItem::Expect:
    case ScriptItem::Reject: {
      const YAML::Node steps = module["steps"];
      // A step index past the end of the list, or no steps at all, falls back to the module.
      if (!steps || steps.size() <= p.step) return module;
      const char* key = p.item == ScriptItem::Send     ? "send"
                        : p.item == ScriptItem::Expect ? "expect"
                                                       : "reject";
      const YAML::Node step = steps[p.step];
      // The value node when the key is present, else the step map.
      return step[key] ? step[key] : step;
    }
    case ScriptItem::Tls:
    case ScriptItem::StartTls:
    case ScriptItem::ServerName:
    case ScriptItem::Insecure:
    case ScriptItem::CaPem:
    case ScriptItem::MinCertDays: {
      static const char* const keys[] = {"tls",      "starttls_after", "server_name",
                                         "insecure", "ca_file",        "min_cert_days"};
      // Indexes by the item's offset from Tls, so keys must list the names in the enum's order
      // from Tls to MinCertDays.
      return keyNode(module, keys[static_cast<int>(p.item) - static_cast<int>(ScriptItem::Tls)]);
    }
  }
  return module;
}

std::optional<Problem> readModule(const std::string& name, const YAML::Node& node,
                                  const std::string& folder, ProbeModule& m) {
  m.name = name;
  const std::string where = "module " + name;
  if (!node.IsMap()) return at(node, where + " must be a map");
  const YAML::Node prober = node["prober"];
  // prober is read before the loop because the script is built from its command; the other keys
  // may then come in any order and fill that script.
  if (!prober) return at(node, where + ": prober is missing (" + protocol::kProberChoices + ")");
  const auto command = protocol::commandOfProber(prober.IsScalar() ? prober.Scalar() : "");
  if (!command) return at(prober, where + ": prober must be " + protocol::kProberChoices);
  protocol::ProbeScript& script = m.script = protocol::ProbeScript::forCommand(*command);
  for (const auto& kv : node) {
    const std::string key = kv.first.Scalar();
    const YAML::Node& v = kv.second;
    if (key == "prober") continue;
    if (key == "timeout") {
      std::string why;
      auto ms = v.IsScalar() ? support::parseDuration(v.Scalar(), why) : std::nullopt;
      // The parser's reason is shown when it gives one, else a generic message.
      if (!ms) return at(v, where + ": timeout: " + (why.empty() ? "must be a duration" : why));
      if (*ms > kMaxModuleTimeoutMs)
        return at(v,
                  where + ": timeout: at most " + std::to_string(kMaxModuleTimeoutMs / 1000) + "s");
      script.timeoutMs = *ms;
    } else if (key == "skip_first_expect" || key == "no_initial_send") {
      // A reference picks the field, so one scalarBool call serves both keys; the same holds for
      // the TLS flags and numbers below.
      bool& flag = key == "skip_first_expect" ? script.skipFirstExpect : script.noInitialSend;
      if (auto p = scalarBool(v, where + ": " + key, flag)) return p;
    } else if (key == "tls" || key == "insecure") {
      bool& flag = key == "tls" ? script.tls.implicit : script.tls.insecure;
      if (auto p = scalarBool(v, where + ": " + key, flag)) return p;
    } else if (key == "starttls_after" || key == "min_cert_days") {
      auto& n = key == "starttls_after" ? script.tls.starttlsAfter : script.tls.minCertDays;
      if (auto p = scalarU32(v, where + ": " + key, n)) return p;
    } else if (key == "server_name") {
      if (!v.IsScalar()) return at(v, where + ": server_name must be a string");
      script.tls.serverName = v.Scalar();
    } else if (key == "ca_file") {
      if (auto p = readCaFile(v, where, folder, script.tls.caPem)) return p;
    } else if (key == "ip_protocol") {
      const std::string s = v.IsScalar() ? v.Scalar() : std::string();
      if (s == "auto" || s == "ip4" || s == "ip6") {
        m.ipProtocol = s == "ip4"   ? IpProtocol::Ip4
                       : s == "ip6" ? IpProtocol::Ip6
                                    : IpProtocol::Auto;
      } else {
        return at(v, where + ": ip_protocol must be auto, ip4 or ip6");
      }
      // Only an explicit ip6 is refused for netbios; auto and ip4 are allowed.
      if (m.ipProtocol == IpProtocol::Ip6 && *command == CMD_NETBIOS_LOOKUP)
        return at(v, where + ": ip_protocol: netbios runs over IPv4 only");
    } else if (key == "steps") {
      if (!v.IsSequence()) return at(v, where + ": steps must be a list");
      // The steps are sized to the list first, so each step is read in place at its index.
      script.steps.resize(v.size());
      for (size_t i = 0; i < v.size(); ++i)
        if (auto p = readStep(v[i], i, script.steps[i])) return p;
    } else {
      return at(kv.first, where + ": unknown key '" + key + "'");
    }
  }
  // check runs once every key is in the script, and the item in its problem is mapped back to a
  // node so the line is that of the key or value it names.
  if (auto problem = script.check(keyName))
    return at(nodeOf(node, *problem), where + ": " + problem->text);
  return std::nullopt;
}

// Walks the text's events and stops at the first alias. yaml-cpp builds an
// alias as a shared node, but what reads the tree sees one copy per alias.
class AliasFinder : public YAML::EventHandler {
 public:
  struct Found {
    YAML::Mark mark;
  };
  // Throwing stops the parse at the first alias and carries its position out of the handler.
  void OnAlias(const YAML::Mark& mark, YAML::anchor_t) override { throw Found{mark}; }
  void OnDocumentStart(const YAML::Mark&) override {}
  void OnDocumentEnd() override {}
  void OnNull(const YAML::Mark&, YAML::anchor_t) override {}
  void OnScalar(const YAML::Mark&, const std::string&, YAML::anchor_t,
                const std::string&) override {}
  void OnSequenceStart(const YAML::Mark&, const std::string&, YAML::anchor_t,
                       YAML::EmitterStyle::value) override {}
  void OnSequenceEnd() override {}
  void OnMapStart(const YAML::Mark&, const std::string&, YAML::anchor_t,
                  YAML::EmitterStyle::value) override {}
  void OnMapEnd() override {}
};

std::optional<Problem> findAlias(const std::string& text) {
  std::istringstream in(text);
  YAML::Parser parser(in);
  AliasFinder finder;
  try {
    // Walks every document of the stream; syntax errors throw from the parser and are caught in
    // parseModules.
    while (parser.HandleNextDocument(finder)) {
    }
  } catch (const AliasFinder::Found& found) {
    return Problem{found.mark.line + 1, "YAML aliases (*name) are not allowed"};
  }
  return std::nullopt;
}

std::optional<Problem> readFile(const YAML::Node& root, const std::string& folder, ModuleSet& out) {
  if (!root.IsMap()) return at(root, "the file must be a map with the key 'modules'");
  // Every top-level key is checked before modules is read, so any other key fails even when
  // modules is present.
  for (const auto& kv : root)
    if (kv.first.Scalar() != "modules")
      return at(kv.first, "unknown key '" + kv.first.Scalar() + "'");
  const YAML::Node modules = root["modules"];
  if (!modules) return at(root, "no 'modules' key");
  if (!modules.IsMap()) return at(modules, "modules must be a map of names to modules");
  for (const auto& kv : modules) {
    const std::string name = kv.first.Scalar();
    if (name.empty()) return at(kv.first, "a module name is empty");
    // out here is the local set being filled, so a name seen twice in the same map is refused.
    if (out.count(name)) return at(kv.first, "module " + name + " is defined twice");
    ProbeModule m;
    // The first module that fails stops the read.
    if (auto p = readModule(name, kv.second, folder, m)) return p;
    out.emplace(name, std::move(m));
  }
  return std::nullopt;
}

}  // namespace

const char* ipProtocolName(IpProtocol p) {
  switch (p) {
    case IpProtocol::Ip4:
      return "ip4";
    case IpProtocol::Ip6:
      return "ip6";
    case IpProtocol::Auto:
      break;
  }
  // Auto, and any value outside the enum, give auto.
  return "auto";
}

bool parseModules(const std::string& text, const std::string& name, ModuleSet& out,
                  std::string& error) {
  // yaml-cpp reports by exception; nothing else here throws.
  ModuleSet parsed;
  std::optional<Problem> problem;
  try {
    problem = findAlias(text);
    const size_t slash = name.rfind('/');
    // The folder used for relative ca_file paths: "/etc/sonde/modules.yml" gives "/etc/sonde",
    // "/modules.yml" gives "/", and "modules.yml" gives an empty folder.
    const std::string folder = slash == std::string::npos ? ""
                               : slash == 0               ? "/"
                                                          : name.substr(0, slash);
    // The tree is loaded only when no alias was found, so aliases are never expanded.
    if (!problem) problem = readFile(YAML::Load(text), folder, parsed);
  } catch (const YAML::Exception& e) {
    problem = Problem{e.mark.is_null() ? 0 : e.mark.line + 1, e.msg};
  }
  if (problem) {
    // Errors take the form name:line: text, for example "modules.yml:7: module web: prober is
    // missing (...)".
    error = name + ":" + std::to_string(problem->line) + ": " + problem->text;
    return false;
  }
  out = std::move(parsed);
  return true;
}

bool loadModules(const std::string& path, ModuleSet& out, std::string& error) {
  std::string why;
  const auto text = support::readFile(path, kMaxModuleFileBytes, why);
  if (!text) {
    error = path + ": cannot read the module file: " + why;
    return false;
  }
  // Text over kMaxModuleFileBytes is refused before any parsing.
  if (text->size() > kMaxModuleFileBytes) {
    error = path + ": larger than " + std::to_string(kMaxModuleFileBytes) + " bytes";
    return false;
  }
  return parseModules(*text, path, out, error);
}

}  // namespace exporter
