/*
 * Checks and takes apart NATS bus URLs. parseNatsUrl splits off and validates the query
 * parameters, expands the comma-separated server list into one full URL per server carrying the
 * shared credentials, and builds a masked copy for messages. The helpers test subject tokens and
 * inbox prefixes, and withoutPassword masks credentials in a URL string without parsing the rest
 * of it.
 */
#include "transport/nats/nats_url.hpp"

#include <cctype>

namespace transport {

namespace {

bool startsWith(const std::string& s, const char* prefix) {
  return s.rfind(prefix, 0) == 0;
}

// Keeps empty parts: "" gives one empty part and "a,,b" gives "a", "", "b", so callers that check
// each part reject empty entries.
std::vector<std::string> split(const std::string& s, char sep) {
  std::vector<std::string> parts;
  size_t start = 0;
  for (;;) {
    size_t end = s.find(sep, start);
    parts.push_back(s.substr(start, end == std::string::npos ? std::string::npos : end - start));
    if (end == std::string::npos) return parts;
    start = end + 1;
  }
}

// "host:port" with a non-empty host and, when given, a port in 1..65535.
bool validHostPort(const std::string& hp, std::string& error) {
  const size_t colon = hp.rfind(':');
  const std::string host = colon == std::string::npos ? hp : hp.substr(0, colon);
  if (host.empty() || host.find_first_of("/@ ") != std::string::npos) {
    error = "bad server address '" + hp + "'";
    return false;
  }
  if (colon == std::string::npos) return true;
  const std::string port = hp.substr(colon + 1);
  unsigned long value = 0;
  for (char c : port) {
    // Digits add up until the value passes 65535, which resets it to 0 so the check below fails:
    // "h:70000" breaks at 70000, "h:0" and "h:" fail too, and "h:4222" passes.
    if (!isdigit(static_cast<unsigned char>(c)) || (value = value * 10 + (c - '0')) > 65535) {
      value = 0;
      break;
    }
  }
  if (port.empty() || value == 0) {
    error = "bad port in '" + hp + "'";
    return false;
  }
  return true;
}

}  // namespace

bool isNatsUrl(const std::string& url) {
  return startsWith(url, "nats://") || startsWith(url, "tls://");
}

std::string withoutPassword(const std::string& url) {
  if (!isNatsUrl(url)) return url;
  const size_t start = url.find("://") + 3;
  const size_t at = url.find('@', start);
  if (at == std::string::npos) return url;
  const size_t colon = url.find(':', start);
  if (colon == std::string::npos || colon > at)
    return url.substr(0, start) + "***" + url.substr(at);
  return url.substr(0, colon + 1) + "***" + url.substr(at);
}

bool isSubjectToken(const std::string& name) {
  if (name.empty()) return false;
  for (unsigned char c : name)
    if (c <= ' ' || c == '.' || c == '*' || c == '>' || c >= 0x7f) return false;
  return true;
}

// An empty prefix, or one with an empty token such as "a..b", fails because split keeps the empty
// part.
bool isInboxPrefix(const std::string& prefix) {
  for (const std::string& token : split(prefix, '.'))
    if (!isSubjectToken(token)) return false;
  return true;
}

bool parseNatsUrl(const std::string& url, NatsUrl& out, std::string& error) {
  // Reset first so fields from an earlier call never survive; on failure it may still hold what
  // this call filled before the error.
  out = NatsUrl{};
  const std::string scheme = startsWith(url, "tls://") ? "tls://" : "nats://";
  if (!isNatsUrl(url)) {
    error = "not a nats:// or tls:// URL";
    return false;
  }
  out.tls = scheme == "tls://";
  std::string rest = url.substr(scheme.size());
  std::string query;
  if (size_t q = rest.find('?'); q != std::string::npos) {
    query = rest.substr(q);
    // A bare '?' yields one empty parameter, which is rejected as unknown.
    for (const std::string& kv : split(rest.substr(q + 1), '&')) {
      if (startsWith(kv, "instance=")) {
        out.instance = kv.substr(9);
        if (!isSubjectToken(out.instance)) {
          error = "instance name '" + out.instance + "' is not a single subject token";
          return false;
        }
      } else if (startsWith(kv, "inbox=")) {
        out.inbox = kv.substr(6);
        if (!isInboxPrefix(out.inbox)) {
          error = "inbox prefix '" + out.inbox + "' is not a subject without wildcards";
          return false;
        }
      } else {
        error = "unknown URL parameter '" + kv + "' (known: instance=NAME, inbox=PREFIX)";
        return false;
      }
    }
    // The query is cut off before the servers are split and is appended unchanged to shown at the
    // end.
    rest.resize(q);
  }
  // Credentials given once, on the first server, hold for every server.
  std::string credentials, shownCredentials;
  const std::vector<std::string> hosts = split(rest, ',');
  for (size_t i = 0; i < hosts.size(); ++i) {
    std::string hp = hosts[i];
    if (size_t at = hp.rfind('@'); at != std::string::npos) {
      if (i != 0) {
        error = "credentials are only accepted before the first server";
        return false;
      }
      credentials = hp.substr(0, at + 1);
      const size_t colon = credentials.find(':');
      shownCredentials =
          colon == std::string::npos ? "***@" : credentials.substr(0, colon) + ":***@";
      hp = hp.substr(at + 1);
    }
    if (!validHostPort(hp, error)) return false;
    out.servers.push_back(scheme + credentials + hp);
    out.shown += (i ? "," : scheme + shownCredentials) + hp;
  }
  // Every parameter was checked: none holds a secret.
  out.shown += query;
  return true;
}

}  // namespace transport
