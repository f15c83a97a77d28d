#pragma once
// Real servers from Debian for end-to-end tests of the shipped modules: an
// SMTP server (exim4), a web server (nginx) and an SSH server (sshd). Each
// runs in the foreground on a loopback address of its own, with a
// configuration, spool and logs in a temporary directory of its own, and is
// stopped with the fixture.
#include <cstdint>
#include <string>

#include "testkit/process.hpp"
#include "testkit/temp_dir.hpp"

namespace testing_support {

class RealServer {
 public:
  enum class Kind { Smtp, Http, Ssh };

  // Starts the server; ready() tells whether it accepts connections.
  explicit RealServer(Kind kind);
  ~RealServer();
  RealServer(const RealServer&) = delete;
  RealServer& operator=(const RealServer&) = delete;

  bool ready() const { return ready_; }
  // What the server wrote, and its own log where it keeps one.
  std::string log() const;
  // "ADDR:PORT", as /probe and the client take it.
  std::string target() const;

 private:
  testkit::TempDir dir_{"sonde-peer"};
  uint32_t address_;
  // The address is this fixture's own, so any port is free on it.
  uint16_t port_;
  testkit::Process process_;
  bool ready_ = false;
};

}  // namespace testing_support
