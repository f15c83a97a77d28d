#pragma once
// A bare client of the unix transport that writes frames (or any bytes) by
// hand, for tests of how the service meets them.
#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "mbus/message.hpp"

namespace testing_support {

using namespace std::chrono_literals;

// A client of the unix transport on a blocking socket.
class RawUnixClient {
 public:
  // Connects once; connected() tells whether it worked.
  explicit RawUnixClient(const std::string& path);
  ~RawUnixClient();
  RawUnixClient(const RawUnixClient&) = delete;
  RawUnixClient& operator=(const RawUnixClient&) = delete;

  bool connected() const { return fd_ >= 0; }
  int fd() const { return fd_; }
  // One frame holding msg; false when the write failed.
  bool send(const mbus::message& msg);
  // A length prefix and body as given.
  bool sendBody(std::string_view body);
  // Bytes exactly as given.
  bool sendRaw(std::string_view bytes);
  // The next reply; nullopt when none comes in time, the connection ended
  // or the reply does not decode.
  std::optional<mbus::message> read(std::chrono::milliseconds limit = 5s);
  // True when the service ends the connection within the limit; whatever
  // arrives first is read and dropped.
  bool closedByPeer(std::chrono::milliseconds limit = 5s);
  void close();

 private:
  int fd_ = -1;
  std::string in_;
};

}  // namespace testing_support
