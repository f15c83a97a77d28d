#pragma once
// Transports by bus URL: the server side a Looper serves, and the client
// side the sonde client sends through.
#include <memory>
#include <string>

#include "mbus/looper.hpp"
#include "transport/client.hpp"

namespace transport {

// Opens a client on the current ThinRunner: "unix:/path" or "nats://...".
// Returns null with a one-line reason in error.
std::unique_ptr<Client> connectClient(const std::string& url, std::string& error,
                                      const ClientOptions& options = {});

// "unix:/path" or "nats://..."; null with a one-line reason in error.
std::unique_ptr<mbus::ServerTransport> openServerTransport(mbus::Looper& looper,
                                                           const std::string& url,
                                                           std::string& error);

// Opens the bus at url and hands it to looper, its signals taken first (see
// Looper::watchSignals). False with a one-line reason in error.
bool joinBus(mbus::Looper& looper, const std::string& url, std::string& error);
// The same for configuredBusUrl(); error then names the bus:
// "cannot join bus <url>: <why>", the password masked.
bool joinConfiguredBus(mbus::Looper& looper, std::string& error);

// SONDE_BUS, or the default unix socket: $XDG_RUNTIME_DIR/sonde.sock, else
// /tmp/sonde-$UID.sock.
std::string configuredBusUrl();
std::string defaultBusUrl();

}  // namespace transport
