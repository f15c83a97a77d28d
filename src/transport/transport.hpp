#pragma once
// Transport factory: turns a bus URL into the server side a Looper serves.
#include <memory>
#include <string>

#include "mbus/looper.hpp"

namespace mbus {

// "unix:/path" or "nats://..."; null with a one-line reason in error.
std::unique_ptr<ServerTransport> openServerTransport(Looper& looper, const std::string& url,
                                                     std::string& error);

}  // namespace mbus
