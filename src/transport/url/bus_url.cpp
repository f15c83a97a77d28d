/*
 * Picks the bus transport from the URL's scheme. A "unix:" prefix selects the unix-socket server
 * or client, with the rest of the URL as the socket path, and any URL isNatsUrl accepts goes to
 * NATS; every other URL fails with kUnsupported. joinConfiguredBus reads the runtime settings,
 * applies them to the looper, resolves the URL from SONDE_BUS or the default socket, and calls
 * joinBus. joinBus takes the signals first, then opens the transport and hands it to the looper.
 */
#include "transport/url/bus_url.hpp"

#include <unistd.h>

#include <cstdlib>

#include "mbus/runtime_settings.hpp"
#include "transport/client.hpp"
#include "transport/nats/nats_client.hpp"
#include "transport/nats/nats_server.hpp"
#include "transport/nats/nats_url.hpp"
#include "transport/unix/unix_transport.hpp"

namespace transport {

namespace {
constexpr const char* kUnsupported =
    "unsupported bus URL (expected unix:/path, nats://host:port or tls://host:port)";
}

std::unique_ptr<mbus::ServerTransport> openServerTransport(mbus::Looper& looper,
                                                           const std::string& url,
                                                           std::string& error) {
  // rfind with start position 0 can only match at the beginning, so this is a prefix test.
  // substr(5) drops the five characters of "unix:", so "unix:/run/x.sock" listens on
  // "/run/x.sock".
  if (url.rfind("unix:", 0) == 0) {
    std::optional<SocketGroup> group;
    // A failure reading the configured socket group stops here, before any socket is created, with
    // error as configuredSocketGroup left it.
    if (!configuredSocketGroup(group, error)) return nullptr;
    return UnixServer::listen(looper, url.substr(5), error, group);
  }
  if (isNatsUrl(url)) return NatsServer::open(looper, url, mbus::configuredInstanceName(), error);
  error = kUnsupported;
  return nullptr;
}

bool joinBus(mbus::Looper& looper, const std::string& url, std::string& error) {
  // Before the socket exists or libnats starts its threads.
  looper.watchSignals();
  auto transport = openServerTransport(looper, url, error);
  if (!transport) return false;
  looper.setTransport(std::move(transport));
  return true;
}

bool joinConfiguredBus(mbus::Looper& looper, std::string& error) {
  mbus::RuntimeSettings settings;
  if (!mbus::readRuntimeSettings(settings, error)) return false;
  looper.applySettings(settings);
  const std::string url = configuredBusUrl();
  std::string why;
  // The reason is kept in why so the final message can wrap it with the URL, after withoutPassword
  // has removed any password.
  if (joinBus(looper, url, why)) return true;
  error = "cannot join bus " + withoutPassword(url) + ": " + why;
  return false;
}

std::string defaultBusUrl() {
  // An unset or empty XDG_RUNTIME_DIR falls through to a per-uid file under /tmp; uid 1000, for
  // example, gives unix:/tmp/sonde-1000.sock.
  if (const char* dir = getenv("XDG_RUNTIME_DIR"); dir && *dir)
    return std::string("unix:") + dir + "/sonde.sock";
  return "unix:/tmp/sonde-" + std::to_string(getuid()) + ".sock";
}

std::string configuredBusUrl() {
  const char* bus = getenv("SONDE_BUS");
  // An empty SONDE_BUS counts the same as an unset one.
  return bus && *bus ? bus : defaultBusUrl();
}

std::unique_ptr<Client> connectClient(mbus::ThinRunner& loop, const std::string& url,
                                      std::string& error, const ClientOptions& options) {
  if (url.rfind("unix:", 0) == 0) return UnixClient::connect(loop, url.substr(5), error);
  if (isNatsUrl(url)) return NatsClient::connect(loop, url, error, options);
  error = kUnsupported;
  return nullptr;
}

}  // namespace transport
