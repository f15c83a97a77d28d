/*
 * Turns a bus URL into a transport; only "unix:" is handled, and any other URL yields null with
 * error set.
 */
#include "mbus/transport.hpp"

#include "mbus/client.hpp"
#include "mbus/unix_transport.hpp"

namespace mbus {

std::unique_ptr<ServerTransport> openServerTransport(Looper& looper, const std::string& url,
                                                     std::string& error) {
  // rfind from position 0 only tests the prefix; the path after its five characters is passed on.
  if (url.rfind("unix:", 0) == 0) return UnixServer::listen(looper, url.substr(5), error);
  error = "unsupported bus URL (expected unix:/path)";
  return nullptr;
}

std::unique_ptr<Client> connectClient(const std::string& url, std::string& error) {
  if (url.rfind("unix:", 0) == 0) return UnixClient::connect(url.substr(5), error);
  error = "unsupported bus URL (expected unix:/path)";
  return nullptr;
}

}  // namespace mbus
