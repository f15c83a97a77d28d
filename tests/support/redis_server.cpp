/*
 * Runs redis-server on this fixture's own loopback address and fixed port, with snapshots and the
 * append-only file turned off, in the foreground so SIGTERM stops the spawned server.
 */
#include "support/redis_server.hpp"

#include <signal.h>

#include "support/ip_addr.hpp"
#include "support/loopback.hpp"
#include "testkit/wait.hpp"

namespace testing_support {

RedisServer::RedisServer()
    : address_(uniqueLoopback()),
      process_(testkit::Process::spawn({"redis-server", "--bind", support::IPAddr{address_}.str(),
                                        "--port", std::to_string(port_), "--save", "",
                                        "--appendonly", "no", "--daemonize", "no"})) {
  ready_ = process_.pid() > 0 && testkit::waitForTcp(address_, port_);
}

RedisServer::~RedisServer() {
  process_.stop(SIGTERM);
}

std::string RedisServer::target() const {
  return support::IPAddr{address_}.str() + ":" + std::to_string(port_);
}

}  // namespace testing_support
