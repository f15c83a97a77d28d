#include "probe/tcp_probe.hpp"

#include "protocol/fields.hpp"

using mbus::be32_id;
using mbus::bool_id;
using mbus::string_id;
using mbus::u32_id;

void TcpProbe::start(const mbus::message& msg) {
  auto* probe = new TcpProbe;
  probe->request = msg;
  probe->armTimeout();
  probe->connection = support::makeRef<TcpConnection>();
  // The connection reports only from the loop, after start has returned, so
  // the callbacks, patterns and first send can all follow the connect.
  probe->connection->connect(targetEndpoint(msg));
  probe->begin();
}

void TcpProbe::begin() {
  TcpConnection& conn = *connection;
  conn.onData = [this](const char* data, uint32_t length) { onData(data, length); };
  conn.onClose = [this](std::string reason) { onClose(std::move(reason)); };
  expect1 = patternFromField(request.get<string_id>(FLD_EXPECT1));
  expect2 = patternFromField(request.get<string_id>(FLD_EXPECT2));
  expect3 = patternFromField(request.get<string_id>(FLD_EXPECT3));
  rejects.compile(request);
  if (!request.get<bool_id>(FLD_NO_INITIAL_SEND)) {
    const std::string send1 = request.get<string_id>(FLD_SEND1);
    if (!send1.empty()) conn.write(send1.data(), send1.size());
  }
}

const ExpectPattern* TcpProbe::patternOf(uint32_t s) const {
  return (s == 0 ? expect1 : s == 1 ? expect2 : expect3).get();
}

void TcpProbe::onData(const char* data, uint32_t length) {
  connected = true;
  reply.insert<bool_id>(FLD_CONNECTED, true);
  if (length) {
    if (auto kept = received.append(data, length); kept != ReceivedText::Append::Kept) {
      fail(received.refusal(kept));
      return;
    }
    excerpt.note(step, received.view());
  }
  if (auto why = rejects.verdict(request, step, received.view())) {
    fail(*why);
    return;
  }

  const ExpectPattern* pattern = patternOf(step);
  if (step == 0 && request.get<bool_id>(FLD_SKIP_FIRST_EXPECT)) pattern = nullptr;
  if (pattern) {
    if (!pattern->compiled()) {
      fail(pattern->badPatternText());
      return;
    }
    if (!pattern->matches(received.view())) return;
  }
  if (step == 2) {
    finish();
    return;
  }

  ++step;
  const std::string send = request.get<string_id>(step == 1 ? FLD_SEND2 : FLD_SEND3);
  if (!send.empty()) connection->write(send.data(), send.size());
  received.clear();
  const ExpectPattern* next = patternOf(step);
  if (!next) {
    finish();
    return;
  }
  // A pattern that cannot match ends the probe as soon as its step begins.
  if (!next->compiled()) fail(next->badPatternText());
}

void TcpProbe::addDetails(mbus::message& r, bool succeeded) {
  r.insert<bool_id>(FLD_CONNECTED, connected);
  if (!succeeded) r.insert<u32_id>(FLD_STEP, connected ? step + 1 : 0);
  excerpt.addTo(r);
}

void TcpProbe::onClose(std::string reason) {
  fail(reason);
}

void TcpProbe::finish() {
  // Released before the reply, so no failure of the connection can follow it.
  connection = {};
  complete();
}
