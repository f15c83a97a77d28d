#pragma once
// Datagrams from one socket to many destinations, sent together. Queued
// during a loop pass, they leave in one sendmmsg at the end of the pass, or
// at once when the batch is full: a sweep then costs one system call per
// batch instead of one per datagram.
#include <netinet/in.h>

#include <array>
#include <cstdint>
#include <functional>
#include <string>

#include "mbus/deferred_call.hpp"
#include "net/udp_socket.hpp"
#include "support/ref_counted.hpp"

class DatagramBatch {
 public:
  static constexpr size_t kCapacity = 64;
  // Told of each datagram the system refused, with the owner and tag it was
  // queued with and the errno of its send. Called after the batch has left,
  // so it may queue more datagrams.
  using FailureHandler = std::function<void(const void* owner, uint32_t tag, int error)>;

  // Batches leave at the end of a pass of loop.
  DatagramBatch(mbus::ThinRunner& loop, FailureHandler onFailed);
  DatagramBatch(const DatagramBatch&) = delete;
  DatagramBatch& operator=(const DatagramBatch&) = delete;

  // The socket the datagrams leave by; its descriptor is read when the batch
  // leaves, so a socket closed meanwhile fails them (EBADF) rather than
  // sending on a number the system may have handed out again.
  void setSocket(support::Ref<UdpSocket> socket) { socket_ = std::move(socket); }
  // Queues one datagram to address (network order) and port (host order).
  void queue(uint32_t address, uint16_t port, const void* data, size_t length,
             const void* owner = nullptr, uint32_t tag = 0);
  // Sends everything queued now.
  void flush();
  size_t queued() const { return count_; }

 private:
  struct Slot {
    sockaddr_in to{};
    std::string bytes;  // keeps its capacity from batch to batch
    const void* owner = nullptr;
    uint32_t tag = 0;
  };
  struct Failure {
    const void* owner;
    uint32_t tag;
    int error;
  };

  mbus::ThinRunner& loop_;
  support::Ref<UdpSocket> socket_;
  size_t count_ = 0;
  std::array<Slot, kCapacity> slots_;
  mbus::DeferredCall flushAtEndOfPass_;
  FailureHandler onFailed_;
};
