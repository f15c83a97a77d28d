#pragma once
// Waiting, with a time limit, until something a test or benchmark started is
// ready: a listener, a unix socket, a service on the bus.
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>

namespace testkit {

using namespace std::chrono_literals;

// Polls done() until it holds or limit passes; returns done().
bool waitUntil(const std::function<bool()>& done, std::chrono::milliseconds limit,
               std::chrono::milliseconds every = 10ms);

// A TCP port on 127.0.0.1 free at the time of the call (bound to port 0,
// then released); -1 when none could be had.
int spareTcpPort();
// True once something accepts TCP connections on address:port (address in
// network byte order; the default is 127.0.0.1).
bool waitForTcp(uint16_t port, std::chrono::milliseconds limit = 10s);
bool waitForTcp(uint32_t address, uint16_t port, std::chrono::milliseconds limit = 10s);
// True once a unix socket at path accepts connections.
bool waitForUnixSocket(const std::string& path, std::chrono::milliseconds limit = 10s);
// True once a service answers on busUrl (for NATS, "...?instance=NAME" asks
// that one instance): its subscriptions are in.
bool waitServing(const std::string& busUrl, std::chrono::milliseconds limit = 10s);

}  // namespace testkit
