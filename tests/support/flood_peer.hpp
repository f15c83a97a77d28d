#pragma once
// A hostile TCP peer: on each connection it sends a fixed number of bytes
// and then holds the connection open, never answering, until it is
// destroyed. The fixture for what probes keep while they wait.
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <thread>
#include <vector>

namespace testing_support {

class FloodPeer {
 public:
  // Listens on a fresh loopback address with a backlog for many clients.
  explicit FloodPeer(size_t bytesPerConnection);
  ~FloodPeer();
  FloodPeer(const FloodPeer&) = delete;
  FloodPeer& operator=(const FloodPeer&) = delete;

  uint32_t address() const { return address_; }  // network byte order
  uint16_t port() const { return port_; }        // host order
  // Connections accepted so far.
  size_t accepted() const;

 private:
  void serve();

  size_t bytes_;
  uint32_t address_ = 0;
  uint16_t port_ = 0;
  int listener_ = -1;
  int stopFd_ = -1;
  mutable std::mutex mutex_;
  std::vector<int> held_;
  std::thread thread_;
};

}  // namespace testing_support
