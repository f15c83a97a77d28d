#pragma once
// Loopback addresses and plain sockets for fake peers. Tests of several
// processes run at once, so each peer takes its own 127.x.y.z address.
#include <cstdint>
#include <string>

namespace testing_support {

// A loopback address in 127.16.0.0/12 not used before by this process and
// unlikely to be used by another (mixed from the pid and a counter), in
// network byte order.
uint32_t uniqueLoopback();

// A blocking UDP socket bound to address:port (network order address, host
// order port; port 0 lets the system choose). Fails the test on error.
int boundUdpSocket(uint32_t address, uint16_t port);
// The local port of a bound socket, host order.
uint16_t localPort(int fd);
// Waits up to timeoutMs for one datagram; returns false on timeout.
bool receiveWithin(int fd, std::string& out, int timeoutMs);

}  // namespace testing_support
