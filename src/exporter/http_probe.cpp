/*
 * Carries a /probe request through its steps. parseProbeTarget splits the query's target into an
 * address or a name plus a port, unusableAddress and nameFamily check or choose the family the
 * module allows, probeTimeoutMs fits the timeout under the scrape's, and probeCommand builds the
 * command message. The reply, or unresolvedReply's message when a name did not resolve, goes
 * through probeResult into a ProbeResult. From that, probeMetricsText writes Prometheus gauges and
 * probeLogText writes the debug log. Netbios modules part ways at each step: no port, IPv4 only,
 * and their own info metric in place of the connect and TLS ones.
 */
#include "exporter/http_probe.hpp"

#include <arpa/inet.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>

#include "mbus/errors.hpp"
#include "mbus/reserved.hpp"
#include "protocol/fields.hpp"
#include "protocol/probe_report.hpp"
#include "protocol/reply_status.hpp"
#include "protocol/tls_reply.hpp"
#include "protocol/tls_request.hpp"

namespace exporter {

namespace {

// Digits only, 1 to 5 of them, so the value cannot overflow before the range check; "0", "65536",
// "+80" and an empty string are refused.
std::optional<uint16_t> parsePort(std::string_view s) {
  if (s.empty() || s.size() > 5) return std::nullopt;
  uint32_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + uint32_t(c - '0');
  }
  if (v == 0 || v > 65535) return std::nullopt;
  return static_cast<uint16_t>(v);
}

// One gauge in text format: the HELP line, the TYPE line, then the unlabelled sample.
void metric(std::string& out, const char* name, const char* help, const std::string& value) {
  out += "# HELP ";
  out += name;
  out += ' ';
  out += help;
  out += "\n# TYPE ";
  out += name;
  out += " gauge\n";
  out += name;
  out += ' ';
  out += value;
  out += '\n';
}

// Letters, digits, hyphens and underscores in dot-separated labels of 1 to
// 63 bytes, 253 in all, a final dot allowed. A last label of digits alone
// would be a mistyped address, never a name.
bool isHostName(std::string_view h) {
  if (!h.empty() && h.back() == '.') h.remove_suffix(1);
  if (h.empty() || h.size() > 253) return false;
  size_t label = 0;
  bool digitsOnly = true;
  for (char c : h) {
    if (c == '.') {
      if (label == 0) return false;
      label = 0;
      digitsOnly = true;
      continue;
    }
    const bool digit = c >= '0' && c <= '9';
    const bool alpha = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    if (!digit && !alpha && c != '-' && c != '_') return false;
    if (!digit) digitsOnly = false;
    if (++label > 63) return false;
  }
  return label > 0 && !digitsOnly;
}

// "TLSv1.3" as the blackbox exporter writes it: "TLS 1.3".
std::string versionLabel(const std::string& version) {
  // rfind from position 0 is a starts-with test; any other text passes unchanged.
  if (version.rfind("TLSv", 0) == 0) return "TLS " + version.substr(4);
  return version;
}

// Six fixed decimals for metric values and the log: 0.0123 s prints as 0.012300.
std::string number(double v) {
  char buf[32];
  snprintf(buf, sizeof buf, "%.6f", v);
  return buf;
}

}  // namespace

std::optional<ProbeTarget> parseProbeTarget(const ProbeModule& module, std::string_view text,
                                            std::string& error) {
  const bool netbios = module.script.command == CMD_NETBIOS_LOOKUP;
  std::string_view host = text;
  std::string_view rest;  // after the host: ":PORT", or nothing
  const bool bracketed = !text.empty() && text.front() == '[';
  if (bracketed) {
    const size_t close = text.find(']');
    if (close == std::string_view::npos) {
      error = "target: '[' without ']': an IPv6 address is written [ADDR]:PORT";
      return std::nullopt;
    }
    // The host runs to the first ']', and anything after it must be empty or ':PORT'.
    host = text.substr(1, close - 1);
    rest = text.substr(close + 1);
    if (!rest.empty() && rest.front() != ':') {
      error = "target: ':PORT' expected after ']'";
      return std::nullopt;
    }
  } else if (const size_t colon = text.rfind(':'); colon != std::string_view::npos) {
    // The split is at the last colon, so a host that still holds a colon is an IPv6 address
    // written without brackets.
    host = text.substr(0, colon);
    rest = text.substr(colon);
    if (host.find(':') != std::string_view::npos) {
      error = netbios ? "target: an IPv6 address goes in brackets: [ADDR]"
                      : "target: an IPv6 address goes in brackets: [ADDR]:PORT";
      return std::nullopt;
    }
  }
  ProbeTarget t;
  if (!rest.empty()) {
    if (netbios) {
      error = "target: a netbios target is a host alone (port 137 is implied)";
      return std::nullopt;
    }
    // A bare "host:" leaves rest as ":", and the empty port then fails parsePort.
    auto port = parsePort(rest.substr(1));
    if (!port) {
      error = "target: port must be a number from 1 to 65535";
      return std::nullopt;
    }
    t.port = *port;
  } else if (!netbios) {
    error = bracketed ? "target: [ADDR]:PORT expected" : "target: HOST:PORT expected";
    return std::nullopt;
  }
  if (bracketed) {
    // No zone (fe80::1%eth0): the probers take none.
    t.address6 = support::IP6Addr::parse(host);
    if (!t.address6) {
      error = "target: not an IPv6 address in brackets";
      return std::nullopt;
    }
    return t;
  }
  const std::string h(host);
  in_addr a{};
  // 15 bytes is the longest dotted quad. inet_pton with AF_INET takes only four decimal parts, so
  // "10.1" falls through to the host name check, whose digits-only rule refuses it.
  if (!h.empty() && h.size() <= 15 && inet_pton(AF_INET, h.c_str(), &a) == 1) {
    t.address = a.s_addr;
    return t;
  }
  if (!isHostName(h)) {
    error = "target: host must be an IPv4 address, an IPv6 address in brackets or a host name";
    return std::nullopt;
  }
  t.name = h;
  return t;
}

// Names pass, since their family is chosen when resolving, by nameFamily. An IPv4 address passes
// under ip4 and auto, and an IPv6 one under ip6 and auto, except that netbios refuses IPv6.
std::string unusableAddress(const ProbeModule& module, const ProbeTarget& target) {
  if (!target.name.empty()) return {};
  const bool six = target.address6.has_value();
  if (six && module.script.command == CMD_NETBIOS_LOOKUP)
    return "netbios runs over IPv4 only, and the target is an IPv6 address";
  if (six && module.ipProtocol == IpProtocol::Ip4)
    return "the target is an IPv6 address and module " + module.name + " has ip_protocol ip4";
  if (!six && module.ipProtocol == IpProtocol::Ip6)
    return "the target is an IPv4 address and module " + module.name + " has ip_protocol ip6";
  return {};
}

// Netbios overrides the module's ip_protocol, and auto asks for IPv4 first.
net::Family nameFamily(const ProbeModule& module) {
  if (module.script.command == CMD_NETBIOS_LOOKUP) return net::Family::Ipv4Only;
  switch (module.ipProtocol) {
    case IpProtocol::Ip4:
      return net::Family::Ipv4Only;
    case IpProtocol::Ip6:
      return net::Family::Ipv6Only;
    case IpProtocol::Auto:
      break;
  }
  return net::Family::Ipv4First;
}

// Only ever shortens the module's timeout. Header "10" gives 10000 - 500 = 9500 ms, so a 5000 ms
// module keeps 5000 and a 20000 ms one runs 9500. "0.6" gives 100 ms, and "0.5" leaves 0 and is
// refused. The whole string must be consumed, so "10s" is refused, though strtod forms such as
// "1e1" are taken.
std::optional<uint32_t> probeTimeoutMs(const ProbeModule& module, const char* scrapeTimeout,
                                       std::string& error) {
  const uint32_t own = module.script.timeoutMs;
  if (!scrapeTimeout) return own;
  char* end = nullptr;
  const double seconds = strtod(scrapeTimeout, &end);
  if (end == scrapeTimeout || *end != '\0' || !std::isfinite(seconds) || seconds <= 0) {
    error = "X-Prometheus-Scrape-Timeout-Seconds: not a positive number of seconds";
    return std::nullopt;
  }
  const double ms = seconds * 1000 - kScrapeTimeoutMarginMs;
  if (ms < 1) {
    error = "X-Prometheus-Scrape-Timeout-Seconds: leaves no time for the probe (0.5 s are kept)";
    return std::nullopt;
  }
  return ms < own ? static_cast<uint32_t>(ms) : own;
}

// Works on a copy of the script, so the module's own timeout stays as it is for later probes.
mbus::message probeCommand(const ProbeModule& module, const ProbeTarget& target,
                           uint32_t timeoutMs) {
  protocol::ProbeScript script = module.script;
  script.timeoutMs = timeoutMs;
  mbus::message m;
  script.writeTo(m);
  // Exactly one address field is written: the IPv6 one when present, otherwise the IPv4 one.
  if (target.address6)
    m.insert<mbus::ip6_id>(FLD_ADDRESS6, target.address6->raw());
  else
    m.insert<mbus::be32_id>(FLD_ADDRESS, target.address);
  // A netbios command ends with the address, with no port, server name or report request.
  if (script.command == CMD_NETBIOS_LOOKUP) return m;
  m.insert<mbus::u32_id>(FLD_PORT, target.port);
  protocol::addDefaultServerName(m, target.name);
  // The log and the page show what the probe did, in its own words.
  m.insert<mbus::bool_id>(FLD_WANT_REPORT, true);
  return m;
}

// Step 0 marks a failure before connecting. probeResult then reads failedStep as 0, so the step
// gives no claim of a connection and probe_failed_step reports 0.
mbus::message unresolvedReply(const std::string& text, bool timedOut) {
  mbus::message m = timedOut ? mbus::errorMsg(mbus::ERR_TIMEOUT, text) : mbus::failedMsg(text);
  // Nothing was reached: failed before connecting, as a refused connect is.
  m.insert<mbus::u32_id>(FLD_STEP, 0);
  return m;
}

// Status, text, step, TLS and netbios fields come from the reply, while resolved, ipProtocol and
// dnsSeconds are not set here.
ProbeResult probeResult(const ProbeModule& module, const mbus::message& reply, double seconds) {
  ProbeResult r;
  r.seconds = seconds;
  const protocol::ReplyStatus status = protocol::replyStatusOf(reply);
  r.success = status == protocol::ReplyStatus::Ok;
  r.status = protocol::replyStatusName(status);
  r.text = reply.get<mbus::string_id>(mbus::FLD_ERR_TEXT);
  // The step counts only when the field is a U32; without one, failedStep stays empty and no
  // probe_failed_step line is written.
  if (const mbus::Field* f = reply.find(FLD_STEP); f && f->type == mbus::FieldType::U32)
    r.failedStep = f->num;
  const bool netbios = module.script.command == CMD_NETBIOS_LOOKUP;
  // A success of a non-netbios probe reports step 0, as the metric's help text says.
  if (r.success && !netbios) r.failedStep = 0;
  // A step is reached only once connected; a success is connected by then.
  r.connected =
      reply.get<mbus::bool_id>(FLD_CONNECTED) || r.success || (r.failedStep && *r.failedStep);
  r.received = reply.get<mbus::string_id>(FLD_RECEIVED);
  r.events = protocol::decodeReport(reply.get<mbus::string_id>(FLD_REPORT));
  r.tls = protocol::TlsReply::of(reply);
  if (netbios) {
    r.name = reply.get<mbus::string_id>(FLD_NAME);
    r.group = reply.get<mbus::string_id>(FLD_GROUP_NAME);
    const std::string mac = reply.get<mbus::string_id>(FLD_MAC);
    // Only a 6-byte MAC is formatted, as lowercase colon-separated hex (17 characters plus the
    // terminator fit buf); any other size leaves mac empty.
    if (mac.size() == 6) {
      char buf[18];
      const auto* b = reinterpret_cast<const unsigned char*>(mac.data());
      snprintf(buf, sizeof buf, "%02x:%02x:%02x:%02x:%02x:%02x", b[0], b[1], b[2], b[3], b[4],
               b[5]);
      r.mac = buf;
    }
  }
  return r;
}

// As in htmlEscape, each byte of 0x80 and above is read as Latin-1, so 0xE9 becomes C3 A9. Control
// bytes other than line feed pass unchanged.
std::string labelValue(std::string_view bytes) {
  std::string out;
  for (unsigned char c : bytes) {
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '"') {
      out += "\\\"";
    } else if (c == '\n') {
      out += "\\n";
    } else if (c < 0x80) {
      out += char(c);
    } else {
      out += char(0xc0 | (c >> 6));
      out += char(0x80 | (c & 0x3f));
    }
  }
  return out;
}

// The first four gauges are written for every module; the rest depend on the prober and the
// outcome.
std::string probeMetricsText(const ProbeModule& module, const ProbeResult& r) {
  std::string out;
  metric(out, "probe_success", "Whether the probe succeeded (1) or not (0).",
         r.success ? "1" : "0");
  metric(out, "probe_duration_seconds", "How long the probe took, in seconds.", number(r.seconds));
  metric(out, "probe_dns_lookup_time_seconds", "How long resolving the target's name took.",
         number(r.dnsSeconds));
  metric(out, "probe_ip_protocol", "IP family probed: 4 or 6; 0 when the target had no address.",
         std::to_string(r.ipProtocol));
  if (module.script.command != CMD_NETBIOS_LOOKUP) {
    if (r.failedStep)
      metric(out, "probe_failed_step",
             "Step (1-3) a failed probe was in; 0 before connecting or on success.",
             std::to_string(*r.failedStep));
    metric(out, "probe_connected", "Whether the probe reached its peer (1) or not (0).",
           r.connected ? "1" : "0");
    // Names, labels and forms of the blackbox exporter's TLS probes, so that
    // alert rules and dashboards written for it work unchanged.
    if (r.tls && r.tls->notAfter) {
      const protocol::TlsReply& t = *r.tls;
      metric(out, "probe_ssl_earliest_cert_expiry",
             "Earliest notAfter of the presented chain, in Unix seconds.",
             std::to_string(*t.notAfter));
      out +=
          "# HELP probe_ssl_last_chain_info The leaf certificate: SHA-256, subject, issuer, "
          "DNS names.\n"
          "# TYPE probe_ssl_last_chain_info gauge\n"
          "probe_ssl_last_chain_info{fingerprint_sha256=\"" +
          protocol::hexBytes(t.sha256) + "\",issuer=\"" + labelValue(t.issuer) + "\",subject=\"" +
          labelValue(t.subject) + "\",subjectalternative=\"" +
          labelValue(protocol::dnsNames(t.san)) + "\"} 1\n";
    }
    if (r.tls && !r.tls->version.empty())
      out +=
          "# HELP probe_tls_version_info The TLS version the connection used.\n"
          "# TYPE probe_tls_version_info gauge\n"
          "probe_tls_version_info{version=\"" +
          labelValue(versionLabel(r.tls->version)) + "\"} 1\n";
  } else if (r.success) {
    out += "# HELP probe_netbios_info The node-status answer's first unique and group name.\n";
    out += "# TYPE probe_netbios_info gauge\n";
    out += "probe_netbios_info{name=\"" + labelValue(r.name) + "\",group=\"" + labelValue(r.group) +
           "\",mac=\"" + labelValue(r.mac) + "\"} 1\n";
  }
  return out;
}

std::string probeLogText(const ProbeModule& module, std::string_view target,
                         const mbus::message& command, const ProbeResult& r) {
  const uint32_t cmd = module.script.command;
  // The timeout shown is the one in the command, after probeTimeoutMs may have cut it, not the
  // module's own.
  std::string out = "Probe of " + std::string(target) + " with module " + module.name + " (" +
                    protocol::proberName(cmd) + "), timeout " +
                    std::to_string(command.get<mbus::u32_id>(FLD_TIMEOUT)) + " ms\n";
  if (!r.resolved.empty()) out += r.resolved + '\n';
  // The probe's own account: what it sent, what came back, which steps passed.
  for (const std::string& line : protocol::reportLines(r.events)) out += line + '\n';
  out += "result: " + r.status;
  if (!r.text.empty()) out += ": " + r.text;
  out += " after " + number(r.seconds) + " s\n";
  if (r.failedStep) out += "step: " + std::to_string(*r.failedStep) + '\n';
  if (!r.received.empty()) out += "received: " + protocol::quotedBytes(r.received) + '\n';
  if (r.tls && !r.tls->version.empty())
    out += "tls: " + r.tls->version + " " + r.tls->cipher + '\n';
  if (r.tls && r.tls->notAfter)
    out += "certificate: subject " + r.tls->subject + ", issuer " + r.tls->issuer + ", names " +
           r.tls->san + ", expires " + protocol::isoUtc(*r.tls->notAfter) + ", sha256 " +
           protocol::hexBytes(r.tls->sha256) + '\n';
  if (cmd == CMD_NETBIOS_LOOKUP && r.success)
    out += "name: " + protocol::quotedBytes(r.name) + " group: " + protocol::quotedBytes(r.group) +
           " mac: " + r.mac + '\n';
  // Ends with the same gauges probeMetricsText gives a scrape, so the log shows what Prometheus
  // would have read.
  out += "\nMetrics that would have been returned:\n" + probeMetricsText(module, r);
  return out;
}

}  // namespace exporter
