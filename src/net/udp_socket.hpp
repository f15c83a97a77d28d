#pragma once
// An IPv4 UDP socket in the socket loop. A readiness report reads the
// datagrams waiting (up to kReadsPerReport) and hands each to onDatagram.
// Failures of its own are written as "UDP: " lines; the owner never gets a
// result.
#include <cstdint>
#include <functional>

#include "support/ref_counted.hpp"

// One received datagram, valid only while onDatagram runs: data points into
// the receive buffer on the reader's stack.
struct Datagram {
  // True only when the receive itself failed; a genuine zero-byte datagram
  // is not a failure (length 0, error 0).
  bool failed = true;
  int32_t length = 0;
  const uint8_t* data = nullptr;
  uint32_t sourceAddress = 0;  // network byte order, as in the socket address
  uint32_t sourcePort = 0;     // host order
  // errno of a failed receive, 0 otherwise.
  int error = 0;
};

class UdpSocket : public support::RefCounted {
 public:
  static constexpr int kReceiveSize = 4096;
  // Datagrams read per readiness report at most.
  static constexpr int kReadsPerReport = 64;

  UdpSocket() = default;
  ~UdpSocket() override;

  // Creates the socket and registers it for reading. On failure the
  // descriptor stays -1 and a line is written.
  void open();
  // Binds to 0.0.0.0 and a port chosen by the system, never shared with
  // another socket. A failed bind closes the socket.
  void bindAny();
  // Connects to address (network order) and the low 16 bits of port. A
  // failed connect closes the socket.
  void connectTo(uint32_t address, uint32_t port);
  // Sends one datagram to the connected peer; a short send is logged.
  void send(const void* data, size_t length);

  // Called with every datagram read; may release the last reference to this
  // socket. Until it is set, arriving datagrams are read and dropped.
  std::function<void(const Datagram&)> onDatagram;
  int descriptor = -1;
  // errno of a failed open(), 0 otherwise.
  int openError = 0;

 private:
  void handleReadable(int fd, unsigned events);
  // Reads one datagram and hands it on; false when nothing more should be
  // read in this report.
  bool readOne(int fd);
  void closeDescriptor();

  // Set while handleReadable runs, so it learns when a callback destroyed
  // the socket.
  bool* destroyedFlag_ = nullptr;
};
