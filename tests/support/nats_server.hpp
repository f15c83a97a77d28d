#pragma once
// A real nats-server for tests, on a spare loopback port, and child
// processes (sonded, sonde) with their output kept in a file.
#include <sys/types.h>

#include <map>
#include <string>
#include <vector>

namespace testing_support {

// A loopback TCP port free at the time of the call (bound to port 0, then
// released).
int spareTcpPort();
// True once something accepts TCP connections on 127.0.0.1:port.
bool waitAccepting(int port, int timeoutMs);

class ChildProcess {
 public:
  // Starts argv[0] with env added to this process's environment; standard
  // output and error go to one file.
  ChildProcess(std::vector<std::string> argv, std::map<std::string, std::string> env = {});
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  pid_t pid() const { return pid_; }
  bool running();
  // Sends sig and waits up to timeoutMs; the exit status, 128+signal when
  // killed, or -1 if it did not end.
  int stop(int sig, int timeoutMs = 10000);
  // Waits for the process to end on its own; as stop.
  int wait(int timeoutMs);
  std::string output() const;
  // Waits until the output contains text.
  bool waitOutput(const std::string& text, int timeoutMs);

 private:
  pid_t pid_ = -1;
  int status_ = -1;
  std::string outPath_;
};

class NatsServerProcess {
 public:
  // extra: e.g. {"--user", "u", "--pass", "p"}.
  explicit NatsServerProcess(std::vector<std::string> extra = {});
  ~NatsServerProcess();

  // (Re)starts on the same ports; true once it accepts connections.
  bool start();
  void kill();
  int port() const { return port_; }
  // "nats://[user:pass@]127.0.0.1:port"
  std::string url(const std::string& credentials = "") const;
  // GET of a monitoring endpoint, e.g. "/connz"; the body, empty on failure.
  std::string monitor(const std::string& path) const;
  // Messages each named client connection sent to the server (in_msgs),
  // by connection name.
  std::map<std::string, long> publishedByName() const;
  // Messages the server delivered to each named connection (out_msgs).
  std::map<std::string, long> deliveredByName() const;

 private:
  std::vector<std::string> extra_;
  int port_;
  int monitorPort_;
  ChildProcess* proc_ = nullptr;
};

}  // namespace testing_support
