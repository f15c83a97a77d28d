#pragma once
// Fixtures for tests of the unix transport: a temporary directory, a bare
// client that writes frames (or any bytes) by hand, and a service process
// (the sonded binary, or a forked function) whose standard output is kept.
#include <sys/types.h>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "mbus/message.hpp"

namespace testing_support {

using namespace std::chrono_literals;

// A fresh directory under /tmp, removed with its contents at the end.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  std::string file(std::string_view name) const { return path_ + "/" + std::string(name); }

 private:
  std::string path_;
};

// A client of the unix transport on a blocking socket; also the service's
// end of a connection a UnixListener accepted.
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

// Waits until a unix socket at path accepts connections.
bool waitForSocket(const std::string& path, std::chrono::milliseconds limit = 10s);

// A service running in a child process, its standard output (and error) in
// a file. The destructor kills a child still running.
class ServiceProcess {
 public:
  // The sonded binary with SONDE_BUS=unix:socketPath.
  static ServiceProcess sonded(const std::string& binary, const std::string& socketPath,
                               const std::string& outputFile);
  // body() in a forked child; its return value is the exit status.
  static ServiceProcess forked(const std::function<int()>& body, const std::string& outputFile);

  ServiceProcess(ServiceProcess&& o) noexcept;
  ~ServiceProcess();

  pid_t pid() const { return pid_; }
  // Sends sig and waits: the exit status, or 128 + signal number when the
  // child died of a signal, or -1 when it did not end in time.
  int stop(int sig, std::chrono::milliseconds limit = 10s);
  // Waits for the child to end on its own (see stop for the result).
  int wait(std::chrono::milliseconds limit = 10s);
  std::string output() const;
  // Waits until the output contains text.
  bool waitForOutput(std::string_view text, std::chrono::milliseconds limit = 5s) const;

 private:
  ServiceProcess(pid_t pid, std::string outputFile)
      : pid_(pid), outputFile_(std::move(outputFile)) {}
  pid_t pid_ = -1;
  std::string outputFile_;
};

}  // namespace testing_support
