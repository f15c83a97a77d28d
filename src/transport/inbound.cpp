#include "transport/inbound.hpp"

#include <optional>
#include <string>

#include "mbus/codec.hpp"
#include "mbus/diagnostics.hpp"
#include "mbus/errors.hpp"
#include "mbus/reserved.hpp"
#include "transport/command_metrics.hpp"
#include "transport/frame.hpp"

namespace mbus {

namespace {

void badMessage(Looper& looper, std::string_view body, const Sender& from, const std::string& why) {
  // Past the frame bound the bytes are not scanned for a sequence number.
  const std::optional<uint32_t> seq = body.size() <= kMaxFrame ? findSequence(body) : std::nullopt;
  if (!from.route || (from.matchedBySeq && !seq)) {
    remoteDiag("bad message") << from.tag << ": bad message" << (from.on.empty() ? "" : " on ")
                              << from.on << ": " << why;
    return;
  }
  message request;
  if (seq) request.insert<u32_id>(FLD_SEQ, *seq);
  request.setRoute(from.route);
  looper.replyMessage(request, errorMsg(ERR_BAD_MESSAGE, "bad message: " + why));
}

}  // namespace

void receiveMessage(Looper& looper, std::string_view body, const Sender& from) {
  message msg;
  std::optional<std::string> error;
  if (body.size() > kMaxFrame)
    error =
        "message of " + std::to_string(body.size()) + " bytes exceeds " + std::to_string(kMaxFrame);
  else
    error = decodeMessage(reinterpret_cast<const uint8_t*>(body.data()), body.size(), msg);
  if (!error && !msg.has(FLD_CMD)) error = "missing command field";
  if (!error) error = exclusiveFieldConflict(msg);
  if (error) {
    CommandMetrics::instance().badMessage();
    return badMessage(looper, body, from, *error);
  }
  const uint32_t cmd = msg.get<u32_id>(FLD_CMD);
  const bool oneWay = isOneWayCommand(cmd);
  // A one-way command is counted as sent; any other by its reply.
  if (oneWay) {
    CommandMetrics::instance().track(cmd, nullptr);
    if (!from.route) return looper.dispatchMessage(msg);
  }
  if (!from.route) {
    remoteDiag("dropped command") << from.tag << ": command " << cmd
                                  << (from.on.empty() ? "" : " on ") << from.on
                                  << " has no reply subject, dropped";
    return;
  }
  msg.setRoute(oneWay ? from.route : CommandMetrics::instance().track(cmd, from.route));
  looper.dispatchMessage(msg);
}

}  // namespace mbus
