#pragma once
// A UDP socket (IPv4 unless opened for IPv6) in the socket loop. A readiness report reads the
// datagrams waiting (up to kReadsPerReport) and hands each to onDatagram, with
// its source of either family.
// Failures of its own are written as "UDP: " lines; the owner never gets a
// result.
#include <cstdint>
#include <functional>

#include "mbus/io_watch.hpp"
#include "mbus/thin_runner.hpp"
#include "support/ip_addr.hpp"
#include "support/ref_counted.hpp"

// One received datagram, valid only while onDatagram runs: data points into
// the receive buffer on the reader's stack.
struct Datagram {
  // True only when the receive itself failed; a genuine zero-byte datagram
  // is not a failure (length 0, error 0).
  bool failed = true;
  int32_t length = 0;
  const uint8_t* data = nullptr;
  int sourceFamily = AF_INET;       // AF_INET6 on a socket opened for IPv6
  uint32_t sourceAddress = 0;       // IPv4: network byte order, as in the socket address
  support::IP6Addr sourceAddress6;  // IPv6
  uint32_t sourcePort = 0;          // host order
  // errno of a failed receive, 0 otherwise.
  int error = 0;
};

class UdpSocket : public support::RefCounted {
 public:
  static constexpr int kReceiveSize = 4096;
  // Datagrams read per readiness report at most.
  static constexpr int kReadsPerReport = 64;

  // On loop: its descriptor is watched there.
  explicit UdpSocket(mbus::ThinRunner& loop) : loop_(loop) {}
  ~UdpSocket() override;

  // Creates the socket and registers it for reading. On failure the
  // descriptor stays -1 and a line is written.
  void open(int family = AF_INET);
  // Binds to the wildcard address of the socket's family (0.0.0.0 or ::)
  // and a port chosen by the system, never shared with another socket. A
  // failed bind closes the socket.
  void bindAny();
  // Connects to address (network order) and the low 16 bits of port. A
  // failed connect closes the socket.
  void connectTo(uint32_t address, uint32_t port);
  // The same for an endpoint of the socket's family.
  void connectTo(const support::Endpoint& to);
  // Sends one datagram to the connected peer; a short send is logged.
  void send(const void* data, size_t length);
  // Takes the descriptor out of the loop and closes it; later calls fail
  // and log as after a failed open.
  void close();

  // Called with every datagram read; may release the last reference to this
  // socket, after which no datagram is handed on. Until it is set, arriving
  // datagrams are read and dropped.
  std::function<void(const Datagram&)> onDatagram;
  int descriptor = -1;
  // errno of a failed open(), 0 otherwise.
  int openError = 0;

 protected:
  // The last release may come from inside onDatagram: the socket closes at
  // once and is destroyed when the loop pass ends.
  void lastReleased() override;

 private:
  void handleReadable();

  mbus::ThinRunner& loop_;
  mbus::IoWatch watch_;
  int family_ = AF_INET;
};
