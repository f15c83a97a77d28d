/*
 * Polls for readiness with a time limit. waitUntil is the one loop that the socket checks drive,
 * by trying a fresh connect on each round. waitServing instead drives an mbus::ThinRunner event
 * loop and sends a probe command until some reply arrives.
 */
#include "testkit/wait.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <thread>

#include "mbus/reserved.hpp"
#include "mbus/thin_runner.hpp"
#include "protocol/fields.hpp"
#include "testkit/net.hpp"
#include "transport/client.hpp"
#include "transport/url/bus_url.hpp"

namespace testkit {

namespace {

bool connects(int family, const sockaddr* address, socklen_t length) {
  // A new socket for every attempt: a socket whose connect failed is closed rather than reused.
  // SOCK_CLOEXEC keeps it out of any child that is forked meanwhile.
  const int fd = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  const bool ok = ::connect(fd, address, length) == 0;
  ::close(fd);
  return ok;
}

}  // namespace

bool waitUntil(const std::function<bool()>& done, std::chrono::milliseconds limit,
               std::chrono::milliseconds every) {
  const auto end = std::chrono::steady_clock::now() + limit;
  // done() is checked before the deadline, so a condition that already holds returns true at once,
  // even with a zero limit.
  while (!done()) {
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(every);
  }
  return true;
}

int spareTcpPort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a = inetAddress(htonl(INADDR_LOOPBACK), 0);
  socklen_t length = sizeof a;
  // Binding to port 0 lets the kernel choose a port, and getsockname reads it back. Closing the
  // socket releases the port, so another process can take it before the caller uses it.
  const bool ok = fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
                  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &length) == 0;
  if (fd >= 0) ::close(fd);
  return ok ? ntohs(a.sin_port) : -1;
}

bool waitForTcp(uint16_t port, std::chrono::milliseconds limit) {
  return waitForTcp(htonl(INADDR_LOOPBACK), port, limit);
}

bool waitForTcp(uint32_t address, uint16_t port, std::chrono::milliseconds limit) {
  const sockaddr_in a = inetAddress(address, port);
  return waitUntil(
      [&] { return connects(AF_INET, reinterpret_cast<const sockaddr*>(&a), sizeof a); }, limit,
      20ms);
}

bool waitForUnixSocket(const std::string& path, std::chrono::milliseconds limit) {
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  // The path must be strictly shorter than sun_path so that the zeroed struct still ends in a NUL.
  // With a 108-byte sun_path, a 108-byte path is refused at once instead of being polled.
  if (path.size() >= sizeof a.sun_path) return false;
  memcpy(a.sun_path, path.data(), path.size());
  return waitUntil(
      [&] { return connects(AF_UNIX, reinterpret_cast<const sockaddr*>(&a), sizeof a); }, limit);
}

bool waitServing(const std::string& busUrl, std::chrono::milliseconds limit) {
  // Declared before the client: replies to earlier attempts may come late.
  bool answered = false;
  mbus::ThinRunner loop;
  std::string error;
  auto client = transport::connectClient(busUrl, error);
  if (!client) return false;
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!answered && std::chrono::steady_clock::now() < end) {
    // A command no service knows: whoever is there answers at once. The
    // client's own reply (bus lost, no reply) says nobody did.
    mbus::message m;
    // Field 99 is sent as the command, with a 100 ms timeout field. Each round then spins the loop
    // for up to 200 ms in 10 ms slices before sending again.
    m.insert<mbus::u32_id>(FLD_CMD, 99);
    m.insert<mbus::u32_id>(FLD_TIMEOUT, 100);
    client->send(m, [&](mbus::message&& r) {
      // Any reply whose error code is not ERR_BUS_LOST counts as an answer, including an error
      // such as "unknown command".
      if (r.get<mbus::u32_id>(mbus::FLD_ERR_CODE) != transport::ERR_BUS_LOST) answered = true;
    });
    const auto next = std::chrono::steady_clock::now() + 200ms;
    while (!answered && std::chrono::steady_clock::now() < next) loop.runOnce(10);
  }
  return answered;
}

}  // namespace testkit
