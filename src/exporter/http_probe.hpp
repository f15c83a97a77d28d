#pragma once
// What /probe turns into and out of: the query and a module become one
// command message; its reply becomes Prometheus text or, with debug=true, the
// probe's log.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "exporter/http_modules.hpp"
#include "mbus/message.hpp"
#include "net/name_resolver.hpp"
#include "protocol/fields.hpp"
#include "protocol/probe_report.hpp"
#include "protocol/tls_reply.hpp"
#include "support/ip_addr.hpp"

namespace exporter {

// Prometheus leaves this much of its scrape timeout for the answer to travel.
inline constexpr uint32_t kScrapeTimeoutMarginMs = 500;

struct ProbeTarget {
  uint32_t address = 0;  // network order; 0 while name is still to resolve
  uint16_t port = 0;
  std::string name;                          // the host name written, when it is not an address
  std::optional<support::IP6Addr> address6;  // instead of address
};

// "HOST:PORT" (tcp, udp) or "HOST" (netbios), HOST an IPv4 address, an IPv6
// address in brackets or a host name (resolved later, on the loop). nullopt
// with one line in error: the query is malformed.
std::optional<ProbeTarget> parseProbeTarget(const ProbeModule& module, std::string_view text,
                                            std::string& error);
// Why module cannot probe the address of target (a family it does not
// probe), or empty when it can. Such a target is a failed probe, not a bad
// query.
std::string unusableAddress(const ProbeModule& module, const ProbeTarget& target);
// The family a module asks a target name for.
net::Family nameFamily(const ProbeModule& module);
// The module's timeout, cut to the value of X-Prometheus-Scrape-Timeout-Seconds
// (null: no header) less the margin. nullopt with one line in error.
std::optional<uint32_t> probeTimeoutMs(const ProbeModule& module, const char* scrapeTimeout,
                                       std::string& error);
// The command message for module at target.
mbus::message probeCommand(const ProbeModule& module, const ProbeTarget& target,
                           uint32_t timeoutMs);

// The outcome of one probe as /probe reports it.
struct ProbeResult {
  bool success = false;
  double seconds = 0;
  std::string status;  // ok, failed, timeout, error
  std::string text;    // failure or error text
  std::optional<uint32_t> failedStep;
  bool connected = false;
  std::string name, group, mac;              // netbios
  std::string received;                      // the last bytes received, when the reply has them
  std::vector<protocol::ProbeEvent> events;  // what the probe did, when it reported it
  std::string resolved;                      // "NAME is A.B.C.D" when the target was a name
  std::optional<protocol::TlsReply> tls;     // TLS: what the reply says of it
  int ipProtocol = 0;                        // 4 or 6: the family probed; 0 when none
  double dnsSeconds = 0;                     // spent resolving the target's name
};
ProbeResult probeResult(const ProbeModule& module, const mbus::message& reply, double seconds);

// The reply a probe that never ran gets: its name did not resolve (text
// "cannot resolve NAME: <reason>"), or not within the time it had (timedOut).
mbus::message unresolvedReply(const std::string& text, bool timedOut);

// Prometheus text format 0.0.4.
std::string probeMetricsText(const ProbeModule& module, const ProbeResult& result);
// The log debug=true answers: what the probe reported it did (sent, got,
// passed), its outcome and the metrics.
std::string probeLogText(const ProbeModule& module, std::string_view target,
                         const mbus::message& command, const ProbeResult& result);

// A label value as the text format wants it: UTF-8 (bytes read as Latin-1),
// with backslash, double quote and line feed escaped.
std::string labelValue(std::string_view bytes);

}  // namespace exporter
