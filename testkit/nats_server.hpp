#pragma once
// A real nats-server on spare loopback ports, for tests and benchmarks.
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "testkit/process.hpp"

namespace testkit {

class NatsServer {
 public:
  // Starts at once; extra: e.g. {"--user", "u", "--pass", "p"}; env: added
  // to the server's environment (what a configuration file refers to).
  explicit NatsServer(std::vector<std::string> extra = {}, Env env = {});
  // Whether the last start() got it accepting connections.
  bool ready() const { return ready_; }

  // (Re)starts on the same ports; true once it accepts connections.
  bool start();
  // Kills it (no goodbye to its clients).
  void kill();
  // The running server's process id (e.g. to freeze it with SIGSTOP), -1
  // when there is none.
  pid_t pid() const { return process_ ? process_->pid() : -1; }
  int port() const { return port_; }
  // "nats://[user:pass@]127.0.0.1:port"
  std::string url(const std::string& credentials = "") const;
  // What the server wrote, for a failure message.
  std::string log() const { return process_ ? process_->output() : std::string(); }
  // GET of a monitoring endpoint, e.g. "/connz"; the body, empty on failure.
  std::string monitor(const std::string& path) const;
  // Messages each named client connection sent to the server (in_msgs),
  // by connection name.
  std::map<std::string, long> publishedByName() const;
  // Messages the server delivered to each named connection (out_msgs).
  std::map<std::string, long> deliveredByName() const;

 private:
  std::vector<std::string> extra_;
  Env env_;
  int port_;
  int monitorPort_;
  std::optional<Process> process_;
  bool ready_ = false;
};

}  // namespace testkit
