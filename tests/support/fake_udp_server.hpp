#pragma once
// A fake UDP peer for probe tests: bound to its own loopback address, it
// answers each datagram with what its handler returns (any number of
// datagrams, zero-byte ones included) and records what it received.
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace testing_support {

class FakeUdpServer {
 public:
  // Datagrams to send back for one received datagram.
  using Handler = std::function<std::vector<std::string>(const std::string& datagram)>;

  // With closeAfter > 0 the port closes once that many datagrams have been
  // answered: later ones bounce (ICMP port unreachable), as from a peer gone.
  explicit FakeUdpServer(Handler handler, size_t closeAfter = 0);
  ~FakeUdpServer();

  uint32_t address() const { return address_; }  // network byte order
  uint16_t port() const { return port_; }        // host order

  std::vector<std::string> received() const;
  // Waits until n datagrams have arrived.
  bool waitReceived(size_t n, int limitMs = 5000) const;

 private:
  void serve();

  Handler handler_;
  size_t closeAfter_;
  uint32_t address_ = 0;
  uint16_t port_ = 0;
  int fd_ = -1;
  int stopFd_ = -1;
  mutable std::mutex mutex_;
  std::vector<std::string> received_;
  std::thread thread_;
};

}  // namespace testing_support
