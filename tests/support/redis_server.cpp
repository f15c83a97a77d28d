#include "support/redis_server.hpp"

#include <signal.h>

#include "support/fake_tcp_server.hpp"
#include "support/ip_addr.hpp"
#include "support/loopback.hpp"

namespace testing_support {

RedisServer::RedisServer() : address_(uniqueLoopback()) {
  process_ = std::make_unique<BackgroundProcess>(std::vector<std::string>{
      "redis-server", "--bind", support::IPAddr{address_}.str(), "--port", std::to_string(port_),
      "--save", "", "--appendonly", "no", "--daemonize", "no"});
  ready_ = process_->pid() > 0 && waitForListener(address_, port_, 10000);
}

RedisServer::~RedisServer() {
  process_->stop(SIGTERM);
}

std::string RedisServer::target() const {
  return support::IPAddr{address_}.str() + ":" + std::to_string(port_);
}

}  // namespace testing_support
