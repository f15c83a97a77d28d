#include "support/redis_server.hpp"

#include <signal.h>
#include <unistd.h>

#include "support/fake_tcp_server.hpp"
#include "support/ip_addr.hpp"
#include "support/loopback.hpp"

namespace testing_support {

RedisServer::RedisServer() : address_(uniqueLoopback()) {
  const std::string bind = support::IPAddr{address_}.str(), port = std::to_string(port_);
  process_ = std::make_unique<ServiceProcess>(ServiceProcess::forked(
      [&] {
        execlp("redis-server", "redis-server", "--bind", bind.c_str(), "--port", port.c_str(),
               "--save", "", "--appendonly", "no", "--daemonize", "no",
               static_cast<char*>(nullptr));
        return 127;
      },
      dir_.file("log")));
  ready_ = process_->pid() > 0 && waitForListener(address_, port_, 10000);
}

RedisServer::~RedisServer() {
  process_->stop(SIGTERM);
}

std::string RedisServer::target() const {
  return support::IPAddr{address_}.str() + ":" + std::to_string(port_);
}

}  // namespace testing_support
