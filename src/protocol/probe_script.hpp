#pragma once
// A probe script: the prober, its time limit, up to three steps of (send,
// expect, reject) and the stream probe's two flags. The client's options, a
// module of the module file and a request message are three spellings of
// it. This type reads and writes the message form, and holds the rules a
// script written by a person must pass, with their defaults and texts, so
// that the client and the module file refuse the same scripts in the same
// words.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "mbus/message.hpp"
#include "protocol/fields.hpp"

namespace protocol {

inline constexpr size_t kMaxSteps = 3;
// Bytes of one send or pattern: far more than any probe needs, far less
// than a message may carry.
inline constexpr size_t kMaxStepBytes = 64 * 1024;
// Time limits when none is given: nbtscan waits 1 s for a node-status
// answer; a TCP or UDP exchange gets more.
inline constexpr uint32_t kProbeTimeoutMs = 5000;
inline constexpr uint32_t kNetbiosTimeoutMs = 1000;
// Bytes of PEM a script may trust instead of the system's store: room for
// dozens of certificates, and a bound on what each request holds.
inline constexpr size_t kMaxCaPemBytes = 64 * 1024;
// Bytes of a server name: a DNS name has at most 253.
inline constexpr size_t kMaxServerName = 253;

struct ScriptStep {
  std::string send, expect, reject;
};

// How a stream probe runs TLS: from the connect, or after a step's expect
// (STARTTLS), with the checks of the certificate.
struct TlsScript {
  bool implicit = false;                  // from the connect
  std::optional<uint32_t> starttlsAfter;  // the step (1-2) the handshake follows
  std::string serverName;                 // SNI and name check; empty: neither
  bool insecure = false;                  // verification errors do not fail the probe
  std::string caPem;                      // trusted instead of the system's store
  std::optional<uint32_t> minCertDays;    // fail when the chain expires sooner

  bool on() const { return implicit || starttlsAfter.has_value(); }
  // The step whose failure a handshake failure is reported at: 0 for TLS
  // from the connect.
  uint32_t handshakeStep() const { return starttlsAfter.value_or(0); }
};

// What a rule names when a script breaks it.
enum class ScriptItem {
  SkipFirstExpect,
  NoInitialSend,
  Steps,
  Send,
  Expect,
  Reject,
  Tls,
  StartTls,
  ServerName,
  Insecure,
  CaPem,
  MinCertDays,
};
// How a front end names an item: "--expect2" on the command line, "step 2
// expect" in the module file. step is 0-2 for Send, Expect and Reject.
using ItemNamer = std::string (*)(ScriptItem item, size_t step);

struct ScriptProblem {
  ScriptItem item;
  size_t step = 0;
  std::string text;  // the whole complaint, the item named as the front end does
};

struct ProbeScript {
  uint32_t command = CMD_TCP_PROBE;  // CMD_TCP_PROBE, CMD_UDP_PROBE or CMD_NETBIOS_LOOKUP
  uint32_t timeoutMs = kProbeTimeoutMs;
  bool skipFirstExpect = false;  // tcp: step 1 passes untested
  bool noInitialSend = false;    // tcp: step 1's send is never sent
  std::vector<ScriptStep> steps;
  TlsScript tls;

  // A script of command with no steps and the default time limit.
  static ProbeScript forCommand(uint32_t command);
  // The script a request carries. The flags are read for command 1 only;
  // the datagram probe does not know them.
  static ProbeScript fromRequest(const mbus::message& request);
  // FLD_CMD, FLD_TIMEOUT, the flags that are set and the steps' non-empty
  // fields: what fromRequest reads back.
  void writeTo(mbus::message& request) const;

  // The first rule the script breaks, for a script a person wrote: at most
  // kMaxSteps steps, none for netbios; the flags for tcp only; udp sends in
  // step 1; sends and patterns at most kMaxStepBytes; every pattern
  // compiles. A message is not held to these: its probe reports what goes
  // wrong at the step where it does.
  std::optional<ScriptProblem> check(ItemNamer name) const;
  // The rules of the TLS settings alone, which a request message is held
  // to as well (check includes them): TLS for tcp only, one way to start
  // it, STARTTLS after step 1 or 2 and after an expect, the settings only
  // with TLS, a server name that is one, a trust list that parses.
  std::optional<ScriptProblem> checkTls(ItemNamer name) const;
  // checkTls for a request: items named by their fields, "FLD_STARTTLS (25)".
  std::optional<std::string> requestProblem() const;

  // Step s's fields (0-2); empty for a step the script does not have.
  const std::string& send(size_t s) const;
  const std::string& expect(size_t s) const;
  const std::string& reject(size_t s) const;
  // The pattern step s waits for: its expect, but none for step 1 of a tcp
  // script that skips its first expect.
  const std::string& awaited(size_t s) const;
};

// "tcp", "udp", "netbios"; nullopt for any other name.
std::optional<uint32_t> commandOfProber(std::string_view name);
const char* proberName(uint32_t command);
inline constexpr const char* kProberChoices = "tcp, udp or netbios";
// The default time limit of command.
uint32_t defaultTimeoutMs(uint32_t command);

// The field ids of step s (0-2).
uint32_t sendField(size_t s);
uint32_t expectField(size_t s);
uint32_t rejectField(size_t s);

}  // namespace protocol
