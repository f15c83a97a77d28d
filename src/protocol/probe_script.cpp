/*
 * Holds the probe script that the client, the module file and request messages share, and the
 * rules it must pass. fromRequest and writeTo convert between a ProbeScript and a message. writeTo
 * leaves out empty and unset fields, and fromRequest drops trailing empty steps. check runs the
 * rules in a fixed order and returns only the first one broken. It calls checkTls, which
 * requestProblem also uses alone, with fieldName as the namer. The send, expect, reject and
 * awaited accessors return a shared empty string for a step the script lacks.
 */
#include "protocol/probe_script.hpp"

#include "support/pattern_engine.hpp"
#include "support/pem_certs.hpp"

using mbus::bool_id;
using mbus::string_id;
using mbus::u32_id;

namespace protocol {

namespace {

// A single empty string that the accessors can return by reference for a step that does not exist.
const std::string& none() {
  static const std::string empty;
  return empty;
}

// Compiles the pattern only to test it. A zero result from reMake means it compiled and gives
// nullopt; otherwise the engine's error text is returned.
std::optional<std::string> compileError(const std::string& pattern) {
  support::ReProgram program;
  if (support::reMake(program, pattern.data(), pattern.data() + pattern.size(), 0, 0) == 0)
    return std::nullopt;
  return support::reError(program);
}

std::optional<uint32_t> optionalU32(const mbus::message& m, uint32_t id) {
  return m.has(id) ? std::optional(m.get<u32_id>(id)) : std::nullopt;
}

// The ItemNamer for request messages. Each item is named by its field constant plus the field id
// in parentheses, so Expect at step 1 becomes FLD_EXPECT2 followed by its id.
std::string fieldName(ScriptItem item, size_t step) {
  auto field = [](const char* name, uint32_t id) {
    return std::string(name) + " (" + std::to_string(id) + ")";
  };
  switch (item) {
    case ScriptItem::SkipFirstExpect:
      return field("FLD_SKIP_FIRST_EXPECT", FLD_SKIP_FIRST_EXPECT);
    case ScriptItem::NoInitialSend:
      return field("FLD_NO_INITIAL_SEND", FLD_NO_INITIAL_SEND);
    case ScriptItem::Steps:
      return "steps";
    case ScriptItem::Send:
      return field(("FLD_SEND" + std::to_string(step + 1)).c_str(), sendField(step));
    case ScriptItem::Expect:
      return field(("FLD_EXPECT" + std::to_string(step + 1)).c_str(), expectField(step));
    case ScriptItem::Reject:
      return field(("FLD_REJECT" + std::to_string(step + 1)).c_str(), rejectField(step));
    case ScriptItem::Tls:
      return field("FLD_TLS", FLD_TLS);
    case ScriptItem::StartTls:
      return field("FLD_STARTTLS", FLD_STARTTLS);
    case ScriptItem::ServerName:
      return field("FLD_SERVER_NAME", FLD_SERVER_NAME);
    case ScriptItem::Insecure:
      return field("FLD_TLS_INSECURE", FLD_TLS_INSECURE);
    case ScriptItem::CaPem:
      return field("FLD_CA_PEM", FLD_CA_PEM);
    case ScriptItem::MinCertDays:
      return field("FLD_MIN_CERT_DAYS", FLD_MIN_CERT_DAYS);
  }
  // Reached only for a value outside the enum.
  return "";
}

// Accepts 1 to kMaxServerName bytes with no space, control byte or byte at or above 0x7f. Labels
// and dots are not checked.
bool isHostName(std::string_view name) {
  if (name.empty() || name.size() > kMaxServerName) return false;
  for (unsigned char c : name)
    if (c <= ' ' || c >= 0x7f) return false;
  return true;
}

}  // namespace

std::optional<uint32_t> commandOfProber(std::string_view name) {
  if (name == "tcp") return CMD_TCP_PROBE;
  if (name == "udp") return CMD_UDP_PROBE;
  if (name == "netbios") return CMD_NETBIOS_LOOKUP;
  return std::nullopt;
}

const char* proberName(uint32_t command) {
  // Any command other than tcp or udp is named netbios.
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
  // A missing FLD_TIMEOUT falls back to DEFAULT_TIMEOUT_MS, not to defaultTimeoutMs of the
  // command.
  s.timeoutMs = request.get<u32_id>(FLD_TIMEOUT, DEFAULT_TIMEOUT_MS);
  if (s.command == CMD_TCP_PROBE) {
    s.skipFirstExpect = request.get<bool_id>(FLD_SKIP_FIRST_EXPECT);
    s.noInitialSend = request.get<bool_id>(FLD_NO_INITIAL_SEND);
  }
  // Read for every command, so that a request that sets them where they
  // mean nothing is refused rather than run without them.
  s.tls.implicit = request.get<bool_id>(FLD_TLS);
  s.tls.starttlsAfter = optionalU32(request, FLD_STARTTLS);
  s.tls.serverName = request.get<string_id>(FLD_SERVER_NAME);
  s.tls.insecure = request.get<bool_id>(FLD_TLS_INSECURE);
  s.tls.caPem = request.get<string_id>(FLD_CA_PEM);
  s.tls.minCertDays = optionalU32(request, FLD_MIN_CERT_DAYS);
  // A netbios request returns here with no steps.
  if (s.command != CMD_TCP_PROBE && s.command != CMD_UDP_PROBE) return s;
  s.steps.resize(kMaxSteps);
  for (size_t i = 0; i < kMaxSteps; ++i)
    s.steps[i] = {request.get<string_id>(sendField(i)), request.get<string_id>(expectField(i)),
                  request.get<string_id>(rejectField(i))};
  // Only trailing steps that are empty in all three fields are dropped, and middle ones are kept.
  // If only FLD_SEND1 and FLD_EXPECT3 are set, the script has three steps and the second is empty.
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
  if (tls.implicit) m.insert<bool_id>(FLD_TLS, true);
  if (tls.starttlsAfter) m.insert<u32_id>(FLD_STARTTLS, *tls.starttlsAfter);
  if (!tls.serverName.empty()) m.insert<string_id>(FLD_SERVER_NAME, tls.serverName);
  if (tls.insecure) m.insert<bool_id>(FLD_TLS_INSECURE, true);
  if (!tls.caPem.empty()) m.insert<string_id>(FLD_CA_PEM, tls.caPem);
  if (tls.minCertDays) m.insert<u32_id>(FLD_MIN_CERT_DAYS, *tls.minCertDays);
  // Empty fields are not written, so fromRequest gets back the same steps minus trailing empty
  // ones. Steps beyond kMaxSteps are never written.
  for (size_t i = 0; i < steps.size() && i < kMaxSteps; ++i) {
    const ScriptStep& s = steps[i];
    if (!s.send.empty()) m.insert<string_id>(sendField(i), s.send);
    if (!s.expect.empty()) m.insert<string_id>(expectField(i), s.expect);
    if (!s.reject.empty()) m.insert<string_id>(rejectField(i), s.reject);
  }
}

// The first broken rule wins. A netbios script with steps and TLS settings reports the steps; a
// udp script with no send and a bad pattern reports the missing send.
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
  // TLS rules come before the udp send check, so a udp script with a server name and no send
  // reports the TLS setting.
  if (auto tlsProblem = checkTls(name)) return tlsProblem;
  // send(0) is also empty when steps is empty, so a udp script with no steps fails here.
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
      // Sends are literal bytes and are not compiled. Empty patterns are skipped.
      if (item == ScriptItem::Send || value.empty()) continue;
      if (auto why = compileError(value))
        return problem(item, i, name(item, i) + " /" + value + "/ does not compile: " + *why);
    }
  }
  return std::nullopt;
}

std::optional<ScriptProblem> ProbeScript::checkTls(ItemNamer name) const {
  auto problem = [&](ScriptItem item, std::string text) {
    return std::optional<ScriptProblem>(ScriptProblem{item, 0, std::move(text)});
  };
  // Each setting, whether it is set; the first two start TLS.
  const std::pair<ScriptItem, bool> items[] = {
      {ScriptItem::Tls, tls.implicit},
      {ScriptItem::StartTls, tls.starttlsAfter.has_value()},
      {ScriptItem::ServerName, !tls.serverName.empty()},
      {ScriptItem::Insecure, tls.insecure},
      {ScriptItem::CaPem, !tls.caPem.empty()},
      {ScriptItem::MinCertDays, tls.minCertDays.has_value()},
  };
  // The first set item in the table's order decides the message. For udp it is reported as tcp
  // only. For tcp without implicit TLS or STARTTLS, it is reported as needing one of the two.
  for (auto [item, set] : items) {
    if (!set) continue;
    if (command != CMD_TCP_PROBE) return problem(item, name(item, 0) + " is for tcp only");
    if (!tls.on())
      return problem(item, name(item, 0) + " needs " + name(ScriptItem::Tls, 0) + " or " +
                               name(ScriptItem::StartTls, 0));
  }
  // Setting both passes the loop, since either one turns TLS on, so the conflict is checked here.
  if (tls.implicit && tls.starttlsAfter)
    return problem(ScriptItem::StartTls, name(ScriptItem::StartTls, 0) + " and " +
                                             name(ScriptItem::Tls, 0) + " exclude each other");
  if (const auto n = tls.starttlsAfter) {
    // Only 1 and 2 are accepted, so 0 and 3 are refused.
    if (*n < 1 || *n > 2)
      return problem(ScriptItem::StartTls, name(ScriptItem::StartTls, 0) + " must be 1 or 2");
    // A step without an expect ends the script right after its send, so
    // the handshake would never run; step 1 passes at the connect.
    if (*n == 2 && expect(1).empty())
      return problem(ScriptItem::StartTls, name(ScriptItem::StartTls, 0) + " 2 needs " +
                                               name(ScriptItem::Expect, 1) +
                                               ": the handshake follows it");
  }
  if (!tls.serverName.empty() && !isHostName(tls.serverName))
    return problem(ScriptItem::ServerName,
                   name(ScriptItem::ServerName, 0) + " is not a host name (at most " +
                       std::to_string(kMaxServerName) + " bytes, no spaces or control bytes)");
  if (tls.caPem.size() > kMaxCaPemBytes)
    return problem(ScriptItem::CaPem, name(ScriptItem::CaPem, 0) + " is longer than " +
                                          std::to_string(kMaxCaPemBytes) + " bytes");
  if (!tls.caPem.empty()) {
    // Most requests carry the trust list the one before carried: it is
    // parsed again only when it changes.
    thread_local std::string lastGood;
    std::string why;
    if (tls.caPem != lastGood && !support::parsePemCerts(tls.caPem, why))
      return problem(ScriptItem::CaPem, name(ScriptItem::CaPem, 0) + " " + why);
    lastGood = tls.caPem;
  }
  return std::nullopt;
}

std::optional<std::string> ProbeScript::requestProblem() const {
  // A request is held only to the TLS rules, with items named by fieldName, and gets the text
  // alone.
  if (auto p = checkTls(fieldName)) return p->text;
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
  // Step 0 with skipFirstExpect waits for nothing. fromRequest sets the flag only for tcp, and
  // check refuses it for other commands.
  return s == 0 && skipFirstExpect ? none() : expect(s);
}

}  // namespace protocol
