#pragma once
// The listening socket of the HTTP road, accepted from on the service's loop
// rather than inside libmicrohttpd, so that the road keeps working when
// descriptors run short: accept() failing for want of one pauses the socket
// for a moment (a level-triggered listener that stays readable would wake the
// loop for nothing, over and over), and the pause ends by itself.
#include <netinet/in.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "mbus/io_watch.hpp"
#include "mbus/thin_runner.hpp"
#include "mbus/timer.hpp"

namespace exporter {

class HttpListener {
 public:
  // A connection accepted: fd is non-blocking and close-on-exec, and the
  // callee's from now on.
  using Accepted = std::function<void(int fd, const sockaddr_in& peer)>;
  // How long accepting pauses when the process or system is out of
  // descriptors (or socket memory): 100 ms.
  static constexpr uint32_t kPauseUnits = 10;
  // Connections taken per wake, at most: the loop has other work too.
  static constexpr int kAcceptsPerWake = 64;

  HttpListener() = default;
  ~HttpListener();
  HttpListener(const HttpListener&) = delete;
  HttpListener& operator=(const HttpListener&) = delete;

  // Binds address (port 0: one the system picks) and listens. The error in
  // the "call: reason" form when it cannot.
  std::optional<std::string> start(mbus::ThinRunner& loop, const sockaddr_in& address, int backlog,
                                   Accepted accepted);
  // Closes the socket; later connections are refused by the system.
  void stop();
  uint16_t port() const { return port_; }
  // Times accepting paused for want of descriptors.
  uint64_t pauses() const { return pauses_; }

 private:
  void acceptSome();

  mbus::ThinRunner* loop_ = nullptr;  // the one start() was given
  int fd_ = -1;
  uint16_t port_ = 0;
  mbus::IoWatch watch_;
  mbus::Timer resume_;
  Accepted accepted_;
  uint64_t pauses_ = 0;
};

}  // namespace exporter
