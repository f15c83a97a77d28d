// The TLS road of the TCP probe with the peer's bytes from the input: a
// probe with FLD_TLS on one end of a socketpair, the fuzzer's bytes written
// to the other in chunks, the loop run between them, then the peer's end
// closed. OpenSSL parses whatever comes as a server's first flight. Checked
// for every input: exactly one reply, a failure (no input can complete a
// handshake it has no keys for) at step 0, connected, with a text.
//
// Input: byte 0 the flags (1: insecure, 2: a server name, 4: STARTTLS
// after a plain "220 " greeting that the harness sends first), then chunks:
// a length byte L and L bytes.
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <streambuf>
#include <string>

#include "counting_route.hpp"
#include "mbus/looper.hpp"
#include "mbus/message.hpp"
#include "mbus/reserved.hpp"
#include "net/tcp_connection.hpp"
#include "probe/tcp_probe.hpp"
#include "protocol/fields.hpp"
#include "quiet_output.hpp"

using mbus::bool_id;
using mbus::string_id;
using mbus::u32_id;

namespace {

// Reads and drops what the probe sent (its ClientHello), so it never blocks.
void drain(int fd) {
  char buf[4096];
  while (::recv(fd, buf, sizeof buf, MSG_DONTWAIT) > 0) {
  }
}

}  // namespace

// Reaches the probe's private start on a connection of its own.
class ProbeDriver {
 public:
  static void start(mbus::Looper& looper, const mbus::message& request, int fd) {
    auto* probe = new TcpProbe(looper);
    probe->request = request;
    probe->armTimeout();
    probe->connection = support::makeRef<TcpConnection>(looper);
    probe->connection->adopt(fd);
    probe->begin();
  }
};

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  silenceStandardOutput();
  static mbus::Looper* const looper = new mbus::Looper(0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0);
  static const bool declared = (declareServiceFields(), true);
  (void)declared;
  if (size < 1) return 0;
  const uint8_t flags = data[0];
  const bool starttls = flags & 4;

  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) std::abort();
  mbus::message request;
  request.insert<u32_id>(FLD_CMD, CMD_TCP_PROBE);
  request.insert<u32_id>(FLD_TIMEOUT, 60000);  // never reached: the peer's end closes
  request.insert<string_id>(FLD_SEND1, "GET / HTTP/1.0\r\n\r\n");
  request.insert<string_id>(FLD_EXPECT1, "^HTTP");
  if (starttls) {
    request.insert<u32_id>(FLD_STARTTLS, 1);
    request.insert<string_id>(FLD_SEND1, "STARTTLS\r\n");
    request.insert<string_id>(FLD_EXPECT1, "^220 ");
    request.insert<string_id>(FLD_SEND2, "GET / HTTP/1.0\r\n\r\n");
    request.insert<string_id>(FLD_EXPECT2, "^HTTP");
  } else {
    request.insert<bool_id>(FLD_TLS, true);
  }
  if (flags & 1) request.insert<bool_id>(FLD_TLS_INSECURE, true);
  if (flags & 2) request.insert<string_id>(FLD_SERVER_NAME, "fuzz.test");
  auto route = std::make_shared<CountingRoute>();
  request.setRoute(route);
  ProbeDriver::start(*looper, request, fds[0]);

  for (int i = 0; i < 3; ++i) looper->runOnce(0);
  if (starttls) {
    if (::send(fds[1], "220 go\r\n", 8, MSG_NOSIGNAL) != 8) std::abort();
    for (int i = 0; i < 3; ++i) looper->runOnce(0);
  }
  size_t at = 1;
  while (at < size && route->replies == 0) {
    const size_t n = std::min<size_t>(data[at], size - at - 1);
    drain(fds[1]);
    // A socketpair end takes far more than one chunk: never blocks.
    if (n && ::send(fds[1], data + at + 1, n, MSG_NOSIGNAL) < 0) break;
    at += 1 + n;
    looper->runOnce(0);
  }
  drain(fds[1]);
  ::close(fds[1]);
  for (int i = 0; i < 100 && route->replies == 0; ++i) looper->runOnce(10);
  // Connections let go are destroyed after a pass.
  looper->runOnce(0);

  if (route->replies != 1) std::abort();
  const mbus::message& reply = route->last;
  if (reply.get<u32_id>(mbus::FLD_STATUS, 99) != mbus::STATUS_FAILED) std::abort();
  if (reply.get<string_id>(mbus::FLD_ERR_TEXT).empty()) std::abort();
  if (!reply.get<bool_id>(FLD_CONNECTED)) std::abort();
  if (reply.get<u32_id>(FLD_STEP, 99) != (starttls ? 1u : 0u)) std::abort();
  // Certificate fields come together or not at all.
  if (reply.has(FLD_CERT_SHA256) != reply.has(FLD_CERT_SUBJECT)) std::abort();
  return 0;
}
