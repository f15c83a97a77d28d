#pragma once
// The one road of every inbound command, whatever carried it (unix socket,
// NATS, the same process): decode, a command field, the policy check, then
// handleCmd. A message that cannot be run gets one answer on the same road.
#include <memory>
#include <string_view>

#include "mbus/admission.hpp"
#include "mbus/looper.hpp"
#include "mbus/message.hpp"

namespace transport {

// Who sent a message, as far as the road needs to know.
struct Sender {
  // The way back. Null when the sender left none (a NATS publish without a
  // reply subject): then only one-way commands are carried out.
  std::shared_ptr<mbus::ReplyRoute> route;
  // Replies are told apart by their FLD_SEQ alone (many requests share one
  // stream): an answer to a bad message whose FLD_SEQ cannot be found would
  // match nothing, so it becomes a diagnostic line instead.
  bool matchedBySeq = false;
  // Name the sender in diagnostic lines: "<tag>: bad message[ on <on>]: why".
  std::string_view tag;
  std::string_view on;
  // What this sender has in flight, made by the transport once per sender:
  // its requests are admitted against its share of the loop's room. Null:
  // no share to keep (the client in its own process).
  std::shared_ptr<mbus::SenderShare> share;
};

// Decodes body and hands the command to looper.dispatchMessage. A body that
// does not decode, or names no command, is answered with ERR_BAD_MESSAGE
// "bad message: <why>", carrying its FLD_SEQ when one can be found in it.
void receiveMessage(mbus::Looper& looper, std::string_view body, const Sender& from);
// The same for a message made in this process (the client in-process,
// /probe): no bytes, but the checks a decoded message passes (its encoded
// size, the declared field types) and the same answers.
void receiveMessage(mbus::Looper& looper, mbus::message msg, const Sender& from);

}  // namespace transport
