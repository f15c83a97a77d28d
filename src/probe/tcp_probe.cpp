#include "probe/tcp_probe.hpp"

#include <algorithm>
#include <ctime>
#include <limits>

#include "mbus/looper.hpp"
#include "protocol/fields.hpp"

using mbus::bool_id;
using mbus::string_id;
using mbus::u32_id;

namespace {

net::TlsOptions tlsOptions(const protocol::TlsScript& t) {
  return {t.serverName, !t.insecure, t.caPem};
}

}  // namespace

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
  // Before the first send, which then waits for the handshake.
  if (engine.script().tls.implicit) startTls();
  // Waits in the connection's send buffer until the connect completes.
  engine.sendFirst(*this, true);
}

void TcpProbe::sendBytes(std::string_view bytes) {
  connection->write(bytes.data(), bytes.size());
}

void TcpProbe::startTls() {
  tlsStarted = true;
  connection->startTls(tlsOptions(engine.script().tls));
}

std::optional<std::string> TcpProbe::certificateShortfall() {
  const auto& minDays = engine.script().tls.minCertDays;
  const net::TlsPeer* p = connection->tlsPeer();
  if (!minDays || !p) return std::nullopt;
  const int64_t left = p->notAfter - static_cast<int64_t>(std::time(nullptr));
  // Whole days, rounded down: a certificate with 29.5 days left has 29.
  const int64_t days = left >= 0 ? left / 86400 : -((-left + 86399) / 86400);
  if (days >= static_cast<int64_t>(*minDays)) return std::nullopt;
  return "certificate expires in " + std::to_string(days) + " days";
}

void TcpProbe::onData(const char* data, uint32_t length) {
  if (!data && tlsStarted && !tlsUp) {
    // The handshake is done.
    if (auto shortfall = certificateShortfall()) return fail(*shortfall);
    tlsUp = true;
    if (doneAfterHandshake) return finish();
    // After STARTTLS the steps go on with what comes over TLS.
    if (connected) return;
  }
  if (!connected) {
    connected = true;
    reply.insert<bool_id>(FLD_CONNECTED, true);
    engine.up();
  }
  settle(engine.received(*this, data, length));
}

void TcpProbe::settle(StepEngine::Verdict verdict) {
  if (verdict.kind == StepEngine::Verdict::Kind::Done && tlsStarted && !tlsUp) {
    // The script is done, but not before its handshake is.
    doneAfterHandshake = true;
    return;
  }
  if (verdict.kind == StepEngine::Verdict::Kind::Done) finish();
  if (verdict.kind == StepEngine::Verdict::Kind::Failed) fail(verdict.text);
}

void TcpProbe::addDetails(mbus::message& r, bool succeeded) {
  // Connected even when a TLS handshake failed after the connect.
  const bool reached = connected || (connection && connection->isConnected());
  r.insert<bool_id>(FLD_CONNECTED, reached);
  std::optional<uint32_t> failedStep;
  if (tlsStarted && !tlsUp) failedStep = engine.script().tls.handshakeStep();
  engine.addDetails(r, succeeded, connected, failedStep);
  if (connection)
    if (const net::TlsPeer* p = connection->tlsPeer()) peer = std::make_unique<net::TlsPeer>(*p);
  if (!peer) return;
  if (!peer->version.empty()) r.insert<string_id>(FLD_TLS_VERSION, peer->version);
  if (!peer->cipher.empty()) r.insert<string_id>(FLD_TLS_CIPHER, peer->cipher);
  r.insert<u32_id>(FLD_CERT_NOT_AFTER,
                   static_cast<uint32_t>(std::clamp<int64_t>(
                       peer->notAfter, 0, std::numeric_limits<uint32_t>::max())));
  r.insert<string_id>(FLD_CERT_SUBJECT, peer->subject);
  r.insert<string_id>(FLD_CERT_ISSUER, peer->issuer);
  r.insert<string_id>(FLD_CERT_SAN, peer->altNames);
  r.insert<string_id>(FLD_CERT_SHA256, peer->fingerprint);
}

void TcpProbe::onClose(std::string reason) {
  fail(reason);
}

void TcpProbe::finish() {
  if (const net::TlsPeer* p = connection->tlsPeer()) peer = std::make_unique<net::TlsPeer>(*p);
  // Released before the reply, so no failure of the connection can follow it.
  connection = {};
  complete();
}
