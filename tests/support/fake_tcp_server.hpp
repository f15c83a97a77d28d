#pragma once
// A fake TCP peer for probe and connection tests: listens on its own
// loopback address and runs a session function for each accepted connection
// on a thread of its own, recording every byte the client sent.
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

namespace testing_support {

class FakeTcpServer;

// One accepted connection, as its session sees it. Reads give up when the
// server stops, the client closes, or the time limit passes.
class PeerConnection {
 public:
  PeerConnection(FakeTcpServer& server, int fd) : server_(server), fd_(fd) {}

  void send(std::string_view bytes);
  // Sends each byte in a segment of its own, pausing between them so the
  // client receives them as separate chunks.
  void sendInPieces(std::string_view bytes);
  // Reads until what this connection received contains needle; false on end
  // of stream, stop or time limit.
  bool readUntil(std::string_view needle, int limitMs = 5000);
  // Reads until the client closes (or stop, or the time limit).
  void drain(int limitMs = 5000);
  // Closes with a reset (SO_LINGER 0) instead of an orderly close.
  void reset();
  int fd() const { return fd_; }

 private:
  bool readSome(int limitMs);

  FakeTcpServer& server_;
  int fd_;
  std::string seen_;
};

class FakeTcpServer {
 public:
  using Session = std::function<void(PeerConnection&)>;

  // Listens on a fresh loopback address and a system-chosen port. A listener
  // with backlog 0 that never accepts (accept = false) fills up, so later
  // connect attempts hang: the fixture for connect timeouts.
  explicit FakeTcpServer(Session session, bool accept = true);
  // Listens on [::1] and a system-chosen port instead: ::1 is one address
  // for all, so the port is what is this peer's own.
  struct OnIpv6Loopback {};
  FakeTcpServer(OnIpv6Loopback, Session session);
  ~FakeTcpServer();

  uint32_t address() const { return address_; }  // network byte order; 0 on [::1]
  uint16_t port() const { return port_; }        // host order
  // "A.B.C.D:PORT" or "[::1]:PORT", as targets are written.
  std::string target() const;

  // Everything all sessions received so far.
  std::string received() const;
  // Waits until n sessions have ended (their connection closed by the server).
  bool waitSessions(int n, int limitMs = 5000);
  // Blocks the backlog of a non-accepting listener so that it drops SYNs.
  void fillBacklog();

 private:
  friend class PeerConnection;
  void serve();
  void begin(bool accept);
  void record(std::string_view bytes);

  Session session_;
  uint32_t address_ = 0;
  uint16_t port_ = 0;
  int listener_ = -1;
  int stopFd_ = -1;  // eventfd, readable once the server stops
  int fillers_[2] = {-1, -1};
  mutable std::mutex mutex_;
  std::condition_variable ended_;
  std::string received_;
  int sessionsEnded_ = 0;
  std::thread thread_;
};

// A loopback address and port with nothing listening: connects are refused.
struct ClosedPort {
  ClosedPort();
  uint32_t address;  // network byte order
  uint16_t port;     // host order
};

}  // namespace testing_support
