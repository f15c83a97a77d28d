#include "probe/tcp_probe.hpp"

void TcpProbe::start(const mbus::message& msg) {
  auto* probe = new TcpProbe;
  probe->request = msg;
  probe->armTimeout();
  probe->fail("not implemented");
}
