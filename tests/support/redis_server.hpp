#pragma once
// A real redis-server for end-to-end probe tests, on a loopback address of
// its own, started and stopped by the test.
#include <cstdint>
#include <string>

#include "testkit/process.hpp"

namespace testing_support {

class RedisServer {
 public:
  // Starts redis-server without persistence; ready() tells whether it listens.
  RedisServer();
  ~RedisServer();

  bool ready() const { return ready_; }
  std::string log() const { return process_.output(); }
  uint32_t address() const { return address_; }  // network byte order
  uint16_t port() const { return port_; }
  // "ADDR:PORT", as the sonde command line takes it.
  std::string target() const;

 private:
  uint32_t address_;
  // The address is this fixture's own, so the usual port is free on it.
  const uint16_t port_ = 6379;
  testkit::Process process_;
  bool ready_ = false;
};

}  // namespace testing_support
