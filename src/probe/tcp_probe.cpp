#include "probe/tcp_probe.hpp"

#include "mbus/looper.hpp"
#include "protocol/fields.hpp"

using mbus::bool_id;

void TcpProbe::start(mbus::Looper& looper, const mbus::message& msg) {
  auto* probe = new TcpProbe(looper);
  probe->request = msg;
  probe->armTimeout();
  probe->connection = support::makeRef<TcpConnection>(looper);
  // The connection reports only from the loop, after start has returned, so
  // the callbacks, patterns and first send can all follow the connect.
  probe->connection->connect(targetEndpoint(msg));
  probe->begin();
}

void TcpProbe::begin() {
  TcpConnection& conn = *connection;
  conn.onData = [this](const char* data, uint32_t length) { onData(data, length); };
  conn.onClose = [this](std::string reason) { onClose(std::move(reason)); };
  engine.load(request, startTime);
  // Waits in the connection's send buffer until the connect completes.
  engine.sendFirst(*this, true);
}

void TcpProbe::sendBytes(std::string_view bytes) {
  connection->write(bytes.data(), bytes.size());
}

void TcpProbe::onData(const char* data, uint32_t length) {
  if (!connected) {
    connected = true;
    reply.insert<bool_id>(FLD_CONNECTED, true);
    engine.up();
  }
  settle(engine.received(*this, data, length));
}

void TcpProbe::settle(StepEngine::Verdict verdict) {
  if (verdict.kind == StepEngine::Verdict::Kind::Done) finish();
  if (verdict.kind == StepEngine::Verdict::Kind::Failed) fail(verdict.text);
}

void TcpProbe::addDetails(mbus::message& r, bool succeeded) {
  r.insert<bool_id>(FLD_CONNECTED, connected);
  engine.addDetails(r, succeeded, connected);
}

void TcpProbe::onClose(std::string reason) {
  fail(reason);
}

void TcpProbe::finish() {
  // Released before the reply, so no failure of the connection can follow it.
  connection = {};
  complete();
}
