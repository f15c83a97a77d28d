#pragma once
// A bare client of the unix transport that writes frames (or any bytes) by
// hand, for tests of how the service meets them.
#include <chrono>
#include <memory>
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
  // Takes a connected socket over.
  static std::unique_ptr<RawUnixClient> adopt(int fd);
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
  RawUnixClient() = default;
  int fd_ = -1;
  std::string in_;
};

// A listening unix socket in place of the service, for tests of the client
// side: what the client sends is read, and its replies written, by hand.
class UnixListener {
 public:
  explicit UnixListener(const std::string& path);
  ~UnixListener();
  UnixListener(const UnixListener&) = delete;
  UnixListener& operator=(const UnixListener&) = delete;

  bool listening() const { return fd_ >= 0; }
  // The next connection, or null when none comes in time.
  std::unique_ptr<RawUnixClient> accept(std::chrono::milliseconds limit = 5s);

 private:
  int fd_ = -1;
};

}  // namespace testing_support
