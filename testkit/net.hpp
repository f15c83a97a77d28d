#pragma once
// IPv4 socket addresses for the peers tests and benchmarks run and the
// listeners they wait for.
#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstdint>

namespace testkit {

// address in network byte order, port in host order.
inline sockaddr_in inetAddress(uint32_t address, uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = address;
  a.sin_port = htons(port);
  return a;
}

}  // namespace testkit
