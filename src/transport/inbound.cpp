#include "transport/inbound.hpp"

#include <optional>
#include <string>

#include "mbus/codec.hpp"
#include "mbus/diagnostics.hpp"
#include "mbus/errors.hpp"
#include "mbus/reserved.hpp"

namespace transport {

namespace {

void badMessage(mbus::Looper& looper, std::string_view body, const Sender& from,
                const std::string& why) {
  // Past the frame bound the bytes are not scanned for a sequence number.
  const std::optional<uint32_t> seq =
      body.size() <= mbus::kMaxMessage ? mbus::findSequence(body) : std::nullopt;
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

}  // namespace

void receiveMessage(mbus::Looper& looper, std::string_view body, const Sender& from) {
  mbus::message msg;
  std::optional<std::string> error;
  if (body.size() > mbus::kMaxMessage)
    error = "message of " + std::to_string(body.size()) + " bytes exceeds " +
            std::to_string(mbus::kMaxMessage);
  else
    error = mbus::decodeMessage(reinterpret_cast<const uint8_t*>(body.data()), body.size(), msg);
  if (!error && !msg.has(mbus::FLD_CMD)) error = "missing command field";
  if (!error) error = mbus::exclusiveFieldConflict(msg);
  mbus::CommandObserver* observer = looper.commandObserver();
  if (error) {
    if (observer) observer->badMessage();
    return badMessage(looper, body, from, *error);
  }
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

}  // namespace transport
