#include "transport/inbound.hpp"

#include <optional>
#include <string>

#include "mbus/codec.hpp"
#include "mbus/diagnostics.hpp"
#include "mbus/errors.hpp"
#include "mbus/reserved.hpp"

namespace transport {

namespace {

// Answers a message that cannot be run; seq is its FLD_SEQ when one was found.
void badMessage(mbus::Looper& looper, std::optional<uint32_t> seq, const Sender& from,
                const std::string& why) {
  if (mbus::CommandObserver* observer = looper.commandObserver()) observer->badMessage();
  if (!from.route || (from.matchedBySeq && !seq)) {
    mbus::remoteDiag("bad message")
        << from.tag << ": bad message" << (from.on.empty() ? "" : " on ") << from.on << ": " << why;
    return;
  }
  mbus::message request;
  if (seq) request.insert<mbus::u32_id>(mbus::FLD_SEQ, *seq);
  request.setRoute(from.route);
  looper.replyMessage(request, mbus::errorMsg(mbus::ERR_BAD_MESSAGE, "bad message: " + why));
}

std::optional<uint32_t> sequenceOf(const mbus::message& msg) {
  const mbus::Field* seq = msg.find(mbus::FLD_SEQ);
  return seq && seq->type == mbus::FieldType::U32 ? std::optional(seq->num) : std::nullopt;
}

std::string tooLarge(size_t bytes) {
  return "message of " + std::to_string(bytes) + " bytes exceeds " +
         std::to_string(mbus::kMaxMessage);
}

// The checks every message passes, however it came, then the dispatch.
void dispatch(mbus::Looper& looper, mbus::message& msg, const Sender& from) {
  std::optional<std::string> error;
  if (!msg.has(mbus::FLD_CMD)) error = "missing command field";
  if (!error) error = mbus::exclusiveFieldConflict(msg);
  if (error) {
    return badMessage(looper, sequenceOf(msg), from, *error);
  }
  mbus::CommandObserver* observer = looper.commandObserver();
  const uint32_t cmd = msg.get<mbus::u32_id>(mbus::FLD_CMD);
  const bool oneWay = mbus::isOneWayCommand(cmd);
  // A one-way command is counted as sent; any other by its reply.
  if (oneWay) {
    if (observer) observer->observe(cmd, nullptr);
    if (!from.route) return looper.dispatchMessage(msg);
  }
  if (!from.route) {
    mbus::remoteDiag("dropped command")
        << from.tag << ": command " << cmd << (from.on.empty() ? "" : " on ") << from.on
        << " has no reply subject, dropped";
    return;
  }
  msg.setRoute(oneWay || !observer ? from.route : observer->observe(cmd, from.route));
  looper.dispatchMessage(msg);
}

}  // namespace

void receiveMessage(mbus::Looper& looper, std::string_view body, const Sender& from) {
  mbus::message msg;
  std::optional<std::string> error;
  if (body.size() > mbus::kMaxMessage)
    error = tooLarge(body.size());
  else
    error = mbus::decodeMessage(reinterpret_cast<const uint8_t*>(body.data()), body.size(), msg);
  // Past the size bound the bytes are not scanned for a sequence number.
  if (error)
    return badMessage(looper,
                      body.size() <= mbus::kMaxMessage ? mbus::findSequence(body) : std::nullopt,
                      from, *error);
  dispatch(looper, msg, from);
}

void receiveMessage(mbus::Looper& looper, mbus::message msg, const Sender& from) {
  std::optional<std::string> error;
  if (const size_t bytes = mbus::encodedSize(msg); bytes > mbus::kMaxMessage)
    error = tooLarge(bytes);
  else
    error = mbus::fieldTypeConflict(msg);
  if (error) {
    return badMessage(looper, sequenceOf(msg), from, *error);
  }
  dispatch(looper, msg, from);
}

}  // namespace transport
