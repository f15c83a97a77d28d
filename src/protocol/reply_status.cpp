/*
 * Maps a reply's status and error-code fields to ReplyStatus, and gives each status a printable
 * name.
 */
#include "protocol/reply_status.hpp"

#include "mbus/reserved.hpp"

namespace protocol {

ReplyStatus replyStatusOf(const mbus::message& reply) {
  switch (reply.get<mbus::u32_id>(mbus::FLD_STATUS)) {
    case mbus::STATUS_OK:
      return ReplyStatus::Ok;
    case mbus::STATUS_FAILED:
      return ReplyStatus::Failed;
    // Any status other than OK or FAILED counts as an error reply, reported as Timeout when its
    // FLD_ERR_CODE is ERR_TIMEOUT.
    default:
      return reply.get<mbus::u32_id>(mbus::FLD_ERR_CODE) == mbus::ERR_TIMEOUT ? ReplyStatus::Timeout
                                                                              : ReplyStatus::Error;
  }
}

const char* replyStatusName(ReplyStatus status) {
  // Indexed by the enum's value, so this order must follow the enum, from Ok at 0 to Sent at 4.
  static constexpr const char* kNames[kReplyStatuses] = {"ok", "failed", "timeout", "error",
                                                         "sent"};
  return kNames[size_t(status)];
}

}  // namespace protocol
