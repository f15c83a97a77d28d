#include "probe/udp_probe.hpp"

void UdpProbe::start(const mbus::message& msg) {
  auto* probe = new UdpProbe;
  probe->request = msg;
  probe->armTimeout();
  probe->fail("not implemented");
}
