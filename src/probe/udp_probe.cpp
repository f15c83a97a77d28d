#include "probe/udp_probe.hpp"

#include "mbus/errors.hpp"
#include "mbus/looper.hpp"
#include "protocol/fields.hpp"

using mbus::be32_id;
using mbus::u32_id;

void UdpProbe::start(mbus::Looper& looper, const mbus::message& msg) {
  auto* probe = new UdpProbe(looper);
  probe->request = msg;
  probe->armTimeout();
  probe->udpSocket = support::makeRef<UdpSocket>(looper);
  UdpSocket& socket = *probe->udpSocket;
  const support::Endpoint to = targetEndpoint(msg);
  socket.open(to.family());
  if (socket.descriptor < 0) {
    // Without a socket nothing can arrive: say why now rather than time out.
    probe->fail(mbus::sysctlErrorStr("socket", socket.openError));
    return;
  }
  // No bind: the connect gives the socket a port of its own, as a bind to
  // port 0 would, for one system call fewer per probe. A connect that fails
  // here logs why; the probe then runs into its timeout.
  if (to.family() == AF_INET6)
    socket.connectTo(to);
  else  // the whole FLD_PORT value, which a failed connect's line shows
    socket.connectTo(msg.get<be32_id>(FLD_ADDRESS), msg.get<u32_id>(FLD_PORT));
  probe->socketReady = socket.descriptor >= 0;
  probe->begin();
}

void UdpProbe::begin() {
  udpSocket->onDatagram = [this](const Datagram& d) { onDatagram(d); };
  engine.load(request, startTime);
  engine.sendFirst(*this, false);
  // Step 1 begins now: a first pattern that cannot match ends the probe here.
  settle(engine.firstStepBegins());
}

void UdpProbe::sendBytes(std::string_view bytes) {
  udpSocket->send(bytes.data(), bytes.size());
}

void UdpProbe::onDatagram(const Datagram& datagram) {
  // A failed receive is the peer's answer too: on a connected socket it is
  // how an unreachable port shows. (A zero-byte datagram is no failure.)
  if (datagram.failed) {
    fail(mbus::sysctlErrorStr("recv", datagram.error));
    return;
  }
  settle(engine.received(*this, reinterpret_cast<const char*>(datagram.data),
                         static_cast<size_t>(datagram.length)));
}

void UdpProbe::settle(StepEngine::Verdict verdict) {
  if (verdict.kind == StepEngine::Verdict::Kind::Done) finish();
  if (verdict.kind == StepEngine::Verdict::Kind::Failed) fail(verdict.text);
}

void UdpProbe::addDetails(mbus::message& r, bool succeeded) {
  engine.addDetails(r, succeeded, socketReady);
}

void UdpProbe::finish() {
  udpSocket = {};
  complete();
}
