#include "transport/transport.hpp"

#include "transport/client.hpp"
#include "transport/nats_client.hpp"
#include "transport/nats_server.hpp"
#include "transport/nats_url.hpp"
#include "transport/unix_transport.hpp"

namespace mbus {

std::unique_ptr<ServerTransport> openServerTransport(Looper& looper, const std::string& url,
                                                     std::string& error) {
  // The five-character "unix:" prefix is cut, so "unix:/run/s" listens on "/run/s".
  if (url.rfind("unix:", 0) == 0) return UnixServer::listen(looper, url.substr(5), error);
  // The server's name comes from SONDE_NAME, else the host name.
  if (isNatsUrl(url)) return NatsServer::open(looper, url, configuredInstanceName(), error);
  error = "unsupported bus URL (expected unix:/path, nats://host:port or tls://host:port)";
  return nullptr;
}

std::unique_ptr<Client> connectClient(const std::string& url, std::string& error,
                                      const ClientOptions& options) {
  if (url.rfind("unix:", 0) == 0) return UnixClient::connect(url.substr(5), error);
  if (isNatsUrl(url)) return NatsClient::connect(url, error, options);
  error = "unsupported bus URL (expected unix:/path, nats://host:port or tls://host:port)";
  return nullptr;
}

}  // namespace mbus
