#include "netbios/netbios_resolver.hpp"

#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "mbus/diagnostics.hpp"
#include "mbus/errors.hpp"
#include "netbios/netbios_packet.hpp"
#include "protocol/fields.hpp"

NetbiosResolver* theResolver = nullptr;

namespace {

constexpr uint16_t kNameServicePort = 137;
// Transaction ids must fit the packet's 16-bit field, so an answer's id names
// one lookup without ambiguity.
constexpr uint32_t kIdLimit = 65000;
// Answers to a sweep arrive in bursts as large as the number of lookups in
// flight (1024 by default). The system's default receive buffer holds about
// 250 of them and drops the rest, so ask for room for several thousand; the
// system caps this at net.core.rmem_max.
constexpr int kReceiveBufferBytes = 4 << 20;

}  // namespace

NetbiosResolver::NetbiosResolver()
    : outgoing(
          [this](const void* owner, uint32_t id, int error) { onSendFailed(owner, id, error); }),
      ids(0, kIdLimit) {}

void NetbiosResolver::startLookup(const mbus::message& msg) {
  auto* lookup = new NetbiosRequest(msg);
  if (!ids.available()) {
    lookup->fail("too many requests");
    return;
  }
  lookup->takeId(ids);
  lookup->address = msg.get<mbus::be32_id>(FLD_ADDRESS);
  // Linked before its query leaves, so an answer or a failed send finds it.
  lookup->link(pending);
  const auto query = NetbiosPacket::statusQuery(lookup->id);
  outgoing.queue(lookup->address, kNameServicePort, query.data(), query.size(), lookup, lookup->id);
}

void NetbiosResolver::onSendFailed(const void* owner, uint32_t id, int error) {
  // Raw datagrams have no owner and nobody to tell. A lookup that ended
  // before its query left has nothing more to report either.
  if (owner == nullptr) return;
  const auto it = pending.find(id);
  if (it == pending.end() || it->second != owner) return;
  it->second->fail(mbus::sysctlErrorStr("sendto", error));
}

void NetbiosResolver::sendRawDatagram(const mbus::message& msg) {
  const std::string payload = msg.get<mbus::string_id>(FLD_PAYLOAD);
  if (msg.has(FLD_ADDRESS6)) {
    // The shared socket is IPv4; an IPv6 datagram goes from a socket of its
    // own, opened and closed here (non-blocking: a full buffer drops it).
    const support::Endpoint to = targetEndpoint(msg);
    const int fd = ::socket(AF_INET6, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) return;
    (void)::sendto(fd, payload.data(), payload.size(), 0, to.addr(), to.length());
    ::close(fd);
    return;
  }
  // Never answered, so a failed send has nobody to tell (no owner).
  outgoing.queue(msg.get<mbus::be32_id>(FLD_ADDRESS),
                 static_cast<uint16_t>(msg.get<mbus::u32_id>(FLD_PORT)), payload.data(),
                 payload.size());
}

void NetbiosResolver::onResponse(const Datagram& d) {
  if (d.failed) return;
  NetbiosPacket packet(d.data, d.length);
  if (!packet.parseStatusResponse()) return;
  // Accepted answers are at least 57 bytes long, so the id is there.
  const uint32_t id = static_cast<uint32_t>(d.data[0]) << 8 | d.data[1];
  const auto it = pending.find(id);
  // Ids are few and predictable: an answer counts only from the host its
  // lookup asked, or any host could complete (or forge) another's lookup.
  if (it == pending.end() || it->second->address != d.sourceAddress) {
    mbus::remoteDiag("Netbios") << "Netbios: "
                                << "unknown id " << id;
    return;
  }
  NetbiosRequest* lookup = it->second;
  lookup->setNames(std::move(packet.name), std::move(packet.group));
  lookup->setTable(packet.nameTable, packet.unitId);
  lookup->complete();
}

void setUpResolver() {
  auto* resolver = new NetbiosResolver;
  auto* socket = new UdpSocket;
  socket->open();
  resolver->udpSocket = support::Ref<UdpSocket>(socket);
  resolver->outgoing.setSocket(resolver->udpSocket);
  socket->bindAny();
  // Best effort: with the system's cap the resolver still works, it only
  // loses answers sooner under a burst.
  (void)::setsockopt(socket->descriptor, SOL_SOCKET, SO_RCVBUF, &kReceiveBufferBytes,
                     sizeof kReceiveBufferBytes);
  socket->onDatagram = [resolver](const Datagram& d) { resolver->onResponse(d); };
  theResolver = resolver;
}
