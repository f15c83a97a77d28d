#pragma once
// Bus URLs of the NATS transport:
//   nats://[user:pass@]host:port[,host:port...][?PARAMETERS]
//   tls://...  (the same, over TLS)
// PARAMETERS: instance=NAME and inbox=PREFIX, joined by '&' in any order.
#include <string>
#include <vector>

namespace transport {

struct NatsUrl {
  std::vector<std::string> servers;  // one full URL per server, as libnats takes them
  bool tls = false;
  std::string instance;  // clients: address the one service of that SONDE_NAME
  std::string inbox;     // clients: prefix of their reply subjects, empty for the default
  std::string shown;     // the URL with its password masked, for messages
};

bool isNatsUrl(const std::string& url);
// False with a one-line reason in error.
bool parseNatsUrl(const std::string& url, NatsUrl& out, std::string& error);
// url with the password of a nats:// or tls:// URL masked; others unchanged.
std::string withoutPassword(const std::string& url);
// True when name can stand as one subject token (sonde.cmd.<name>).
bool isSubjectToken(const std::string& name);
// True when prefix is a subject without wildcards (tokens joined by '.'),
// as an inbox prefix must be.
bool isInboxPrefix(const std::string& prefix);

}  // namespace transport
