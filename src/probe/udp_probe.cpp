#include "probe/udp_probe.hpp"

#include "mbus/errors.hpp"
#include "protocol/fields.hpp"

using mbus::be32_id;
using mbus::string_id;
using mbus::u32_id;

void UdpProbe::start(const mbus::message& msg) {
  auto* probe = new UdpProbe;
  probe->request = msg;
  probe->armTimeout();
  probe->udpSocket = support::makeRef<UdpSocket>();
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
  UdpSocket& socket = *udpSocket;
  socket.onDatagram = [this](const Datagram& d) { onDatagram(d); };
  expect1 = patternFromField(request.get<string_id>(FLD_EXPECT1));
  expect2 = patternFromField(request.get<string_id>(FLD_EXPECT2));
  expect3 = patternFromField(request.get<string_id>(FLD_EXPECT3));
  rejects.compile(request);
  const std::string send1 = request.get<string_id>(FLD_SEND1);
  if (!send1.empty()) socket.send(send1.data(), send1.size());
  // Step 0 begins now: a first pattern that cannot match ends the probe here.
  if (expect1 && !expect1->compiled()) fail(expect1->badPatternText());
}

const ExpectPattern* UdpProbe::patternOf(uint32_t s) const {
  return (s == 0 ? expect1 : s == 1 ? expect2 : expect3).get();
}

void UdpProbe::onDatagram(const Datagram& datagram) {
  // A failed receive is the peer's answer too: on a connected socket it is
  // how an unreachable port shows. (A zero-byte datagram is no failure.)
  if (datagram.failed) {
    fail(mbus::sysctlErrorStr("recv", datagram.error));
    return;
  }
  const auto length = static_cast<size_t>(datagram.length);
  if (length) {
    const auto* bytes = reinterpret_cast<const char*>(datagram.data);
    if (auto kept = received.append(bytes, length); kept != ReceivedText::Append::Kept) {
      fail(received.refusal(kept));
      return;
    }
    excerpt.note(step, received.view());
  }
  if (auto why = rejects.verdict(request, step, received.view())) {
    fail(*why);
    return;
  }

  if (const ExpectPattern* pattern = patternOf(step); pattern && !pattern->matches(received.view()))
    return;
  if (step == 2) {
    finish();
    return;
  }

  ++step;
  const std::string send = request.get<string_id>(step == 1 ? FLD_SEND2 : FLD_SEND3);
  if (!send.empty()) udpSocket->send(send.data(), send.size());
  received.clear();
  const ExpectPattern* next = patternOf(step);
  if (!next) {
    finish();
    return;
  }
  // A pattern that cannot match ends the probe as soon as its step begins.
  if (!next->compiled()) fail(next->badPatternText());
}

void UdpProbe::addDetails(mbus::message& r, bool succeeded) {
  if (!succeeded) r.insert<u32_id>(FLD_STEP, socketReady ? step + 1 : 0);
  excerpt.addTo(r);
}

void UdpProbe::finish() {
  udpSocket = {};
  complete();
}
