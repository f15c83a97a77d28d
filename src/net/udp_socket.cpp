#include "net/udp_socket.hpp"

#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cstring>

#include "mbus/diagnostics.hpp"
#include "support/ip_addr.hpp"

UdpSocket::~UdpSocket() {
  close();
}

void UdpSocket::close() {
  // Out of the loop first: the loop must never watch a descriptor number
  // that the system may hand out again. The close itself takes the socket
  // out of the epoll set: it is the only reference to it (see open).
  watch_.stopForClose();
  if (descriptor >= 0) ::close(descriptor);
  descriptor = -1;
}

void UdpSocket::lastReleased() {
  close();
  loop_.deleteLater(this);
}

void UdpSocket::open(int family) {
  family_ = family;
  // CLOEXEC: a program this process starts must not hold the socket open
  // once it is closed here (close then also leaves the epoll set).
  descriptor = ::socket(family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (descriptor < 0) {
    openError = errno;
    mbus::diag() << "UDP: "
                 << "socket: " << openError;
    return;
  }
  if (auto err =
          watch_.start(loop_, descriptor, mbus::EV_READ, [this](unsigned) { handleReadable(); }))
    mbus::diagLine(*err);
}

void UdpSocket::bindAny() {
  // No SO_REUSEADDR: on a bind to port 0 it lets the system hand the same
  // ephemeral port to several sockets that set it, and datagrams meant for
  // one of them (a probe's answer, a lookup's answer) then reach another.
  const support::Endpoint any = family_ == AF_INET6
                                    ? support::Endpoint(support::IP6Addr{}, 0)
                                    : support::Endpoint(support::IPAddr{htonl(INADDR_ANY)}, 0);
  if (::bind(descriptor, any.addr(), any.length()) != 0) {
    const int err = errno;
    mbus::diag() << "UDP: "
                 << "bind: " << err;
    close();
  }
}

void UdpSocket::connectTo(uint32_t address, uint32_t port) {
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<uint16_t>(port));
  sa.sin_addr.s_addr = address;
  if (::connect(descriptor, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    const int err = errno;
    mbus::diag() << "UDP: "
                 << "connect " << support::IPAddr{address}.str() << ":" << port << ": " << err;
    close();
  }
}

void UdpSocket::connectTo(const support::Endpoint& to) {
  if (to.family() == AF_INET) {
    const auto* sa = reinterpret_cast<const sockaddr_in*>(to.addr());
    return connectTo(sa->sin_addr.s_addr, ntohs(sa->sin_port));
  }
  if (::connect(descriptor, to.addr(), to.length()) != 0) {
    const int err = errno;
    mbus::diag() << "UDP: "
                 << "connect [" << to.addressText()
                 << "]:" << ntohs(reinterpret_cast<const sockaddr_in6*>(to.addr())->sin6_port)
                 << ": " << err;
    close();
  }
}

void UdpSocket::send(const void* data, size_t length) {
  const ssize_t n = ::send(descriptor, data, length, 0);
  if (n < static_cast<ssize_t>(length)) {
    const int err = errno;
    mbus::diag() << "UDP: "
                 << "send: " << err;
  }
}

void UdpSocket::handleReadable() {
  // A burst is read in one recvmmsg: one system call, not one per datagram,
  // and no loop pass per datagram either. The cap keeps other sockets and
  // timers from waiting behind a flood. A callback that released the socket
  // has closed it, which ends the burst.
  // One thread, and a Datagram lives only while onDatagram runs: one set of
  // buffers serves every socket.
  // The headers are set up once; a receive changes only the length of the
  // source address in those it filled, which is put back after each read.
  // Sources have room for either family: a socket opened for IPv6 hears from
  // IPv6 peers.
  static std::array<std::array<uint8_t, kReceiveSize>, kReadsPerReport> buffers;
  static std::array<sockaddr_storage, kReadsPerReport> sources;
  static std::array<iovec, kReadsPerReport> iov;
  static std::array<mmsghdr, kReadsPerReport> msgs = [] {
    std::array<mmsghdr, kReadsPerReport> m{};
    for (int i = 0; i < kReadsPerReport; ++i) {
      iov[i] = {buffers[i].data(), kReceiveSize};
      m[i].msg_hdr.msg_name = &sources[i];
      m[i].msg_hdr.msg_namelen = sizeof(sockaddr_storage);
      m[i].msg_hdr.msg_iov = &iov[i];
      m[i].msg_hdr.msg_iovlen = 1;
    }
    return m;
  }();
  // MSG_DONTWAIT: a readiness report whose datagram was then discarded (a bad
  // checksum, say) must not block the whole loop in a read.
  const int n = ::recvmmsg(descriptor, msgs.data(), kReadsPerReport, MSG_DONTWAIT, nullptr);
  if (n < 0) {
    const int err = errno;
    if (err == EAGAIN || err == EWOULDBLOCK || err == EINTR || !onDatagram) return;
    // A failed receive consumed an error, not a datagram: the loop reports
    // again rather than this spinning on a socket in trouble.
    Datagram d;
    d.error = err;
    onDatagram(d);
    return;
  }
  for (int i = 0; i < n; ++i) msgs[i].msg_hdr.msg_namelen = sizeof(sockaddr_storage);
  for (int i = 0; i < n && descriptor >= 0 && onDatagram; ++i) {
    Datagram d;
    d.failed = false;
    d.length = static_cast<int32_t>(msgs[i].msg_len);
    d.data = buffers[i].data();
    const sockaddr_storage& from = sources[i];
    if (from.ss_family == AF_INET6) {
      const auto& sa = reinterpret_cast<const sockaddr_in6&>(from);
      d.sourceFamily = AF_INET6;
      memcpy(d.sourceAddress6.bytes.data(), &sa.sin6_addr, 16);
      d.sourcePort = ntohs(sa.sin6_port);
    } else {
      const auto& sa = reinterpret_cast<const sockaddr_in&>(from);
      d.sourceAddress = sa.sin_addr.s_addr;
      d.sourcePort = ntohs(sa.sin_port);
    }
    onDatagram(d);
  }
}
