#pragma once
// Transport factory: turns a bus URL into the server side a Looper serves.
#include <memory>
#include <string>

#include "mbus/looper.hpp"

namespace mbus {

// "unix:/path" or "nats://..."; null with a one-line reason in error.
std::unique_ptr<ServerTransport> openServerTransport(Looper& looper, const std::string& url,
                                                     std::string& error);

// Opens the bus at url and hands it to looper, its signals taken first (see
// Looper::watchSignals). False with a one-line reason in error.
bool joinBus(Looper& looper, const std::string& url, std::string& error);
// The same for configuredBusUrl(); error then names the bus:
// "cannot join bus <url>: <why>", the password masked.
bool joinConfiguredBus(Looper& looper, std::string& error);

// SONDE_BUS, or the default unix socket: $XDG_RUNTIME_DIR/sonde.sock, else
// /tmp/sonde-$UID.sock.
std::string configuredBusUrl();
std::string defaultBusUrl();

}  // namespace mbus
