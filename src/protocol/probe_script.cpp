#include "protocol/probe_script.hpp"

#include "support/pattern_engine.hpp"

using mbus::bool_id;
using mbus::string_id;
using mbus::u32_id;

namespace protocol {

namespace {

const std::string& none() {
  static const std::string empty;
  return empty;
}

std::optional<std::string> compileError(const std::string& pattern) {
  support::ReProgram program;
  if (support::reMake(program, pattern.data(), pattern.data() + pattern.size(), 0, 0) == 0)
    return std::nullopt;
  return support::reError(program);
}

}  // namespace

std::optional<uint32_t> commandOfProber(std::string_view name) {
  if (name == "tcp") return CMD_TCP_PROBE;
  if (name == "udp") return CMD_UDP_PROBE;
  if (name == "netbios") return CMD_NETBIOS_LOOKUP;
  return std::nullopt;
}

const char* proberName(uint32_t command) {
  return command == CMD_TCP_PROBE ? "tcp" : command == CMD_UDP_PROBE ? "udp" : "netbios";
}

uint32_t defaultTimeoutMs(uint32_t command) {
  return command == CMD_NETBIOS_LOOKUP ? kNetbiosTimeoutMs : kProbeTimeoutMs;
}

uint32_t sendField(size_t s) {
  return s == 0 ? FLD_SEND1 : s == 1 ? FLD_SEND2 : FLD_SEND3;
}
uint32_t expectField(size_t s) {
  return s == 0 ? FLD_EXPECT1 : s == 1 ? FLD_EXPECT2 : FLD_EXPECT3;
}
uint32_t rejectField(size_t s) {
  return s == 0 ? FLD_REJECT1 : s == 1 ? FLD_REJECT2 : FLD_REJECT3;
}

ProbeScript ProbeScript::forCommand(uint32_t command) {
  ProbeScript s;
  s.command = command;
  s.timeoutMs = defaultTimeoutMs(command);
  return s;
}

ProbeScript ProbeScript::fromRequest(const mbus::message& request) {
  ProbeScript s;
  s.command = request.get<u32_id>(FLD_CMD);
  s.timeoutMs = request.get<u32_id>(FLD_TIMEOUT, DEFAULT_TIMEOUT_MS);
  if (s.command == CMD_TCP_PROBE) {
    s.skipFirstExpect = request.get<bool_id>(FLD_SKIP_FIRST_EXPECT);
    s.noInitialSend = request.get<bool_id>(FLD_NO_INITIAL_SEND);
  }
  if (s.command != CMD_TCP_PROBE && s.command != CMD_UDP_PROBE) return s;
  s.steps.resize(kMaxSteps);
  for (size_t i = 0; i < kMaxSteps; ++i)
    s.steps[i] = {request.get<string_id>(sendField(i)), request.get<string_id>(expectField(i)),
                  request.get<string_id>(rejectField(i))};
  while (!s.steps.empty() && s.steps.back().send.empty() && s.steps.back().expect.empty() &&
         s.steps.back().reject.empty())
    s.steps.pop_back();
  return s;
}

void ProbeScript::writeTo(mbus::message& m) const {
  m.insert<u32_id>(FLD_CMD, command);
  m.insert<u32_id>(FLD_TIMEOUT, timeoutMs);
  if (skipFirstExpect) m.insert<bool_id>(FLD_SKIP_FIRST_EXPECT, true);
  if (noInitialSend) m.insert<bool_id>(FLD_NO_INITIAL_SEND, true);
  for (size_t i = 0; i < steps.size() && i < kMaxSteps; ++i) {
    const ScriptStep& s = steps[i];
    if (!s.send.empty()) m.insert<string_id>(sendField(i), s.send);
    if (!s.expect.empty()) m.insert<string_id>(expectField(i), s.expect);
    if (!s.reject.empty()) m.insert<string_id>(rejectField(i), s.reject);
  }
}

std::optional<ScriptProblem> ProbeScript::check(ItemNamer name) const {
  auto problem = [&](ScriptItem item, size_t step, std::string text) {
    return std::optional<ScriptProblem>(ScriptProblem{item, step, std::move(text)});
  };
  if (steps.size() > kMaxSteps)
    return problem(ScriptItem::Steps, 0, "at most " + std::to_string(kMaxSteps) + " steps");
  if (command == CMD_NETBIOS_LOOKUP && !steps.empty())
    return problem(ScriptItem::Steps, 0, "a netbios probe has no steps");
  if (command != CMD_TCP_PROBE) {
    // The datagram probe does not read them: set, they would be ignored.
    for (auto [set, item] : {std::pair{skipFirstExpect, ScriptItem::SkipFirstExpect},
                             std::pair{noInitialSend, ScriptItem::NoInitialSend}})
      if (set) return problem(item, 0, name(item, 0) + " is for tcp only");
  }
  if (command == CMD_UDP_PROBE && send(0).empty())
    return problem(ScriptItem::Send, 0,
                   name(ScriptItem::Send, 0) +
                       " is required for udp: a UDP probe answers only what it is sent");
  for (size_t i = 0; i < steps.size(); ++i) {
    const struct {
      ScriptItem item;
      const std::string& value;
    } parts[] = {{ScriptItem::Send, steps[i].send},
                 {ScriptItem::Expect, steps[i].expect},
                 {ScriptItem::Reject, steps[i].reject}};
    for (const auto& [item, value] : parts) {
      if (value.size() > kMaxStepBytes)
        return problem(
            item, i, name(item, i) + " is longer than " + std::to_string(kMaxStepBytes) + " bytes");
      if (item == ScriptItem::Send || value.empty()) continue;
      if (auto why = compileError(value))
        return problem(item, i, name(item, i) + " /" + value + "/ does not compile: " + *why);
    }
  }
  return std::nullopt;
}

const std::string& ProbeScript::send(size_t s) const {
  return s < steps.size() ? steps[s].send : none();
}
const std::string& ProbeScript::expect(size_t s) const {
  return s < steps.size() ? steps[s].expect : none();
}
const std::string& ProbeScript::reject(size_t s) const {
  return s < steps.size() ? steps[s].reject : none();
}
const std::string& ProbeScript::awaited(size_t s) const {
  return s == 0 && skipFirstExpect ? none() : expect(s);
}

}  // namespace protocol
