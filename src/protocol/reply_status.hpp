#pragma once
// What became of a command, as its reply tells it: the one reading the
// client's lines, the service's metrics and /probe share.
#include <cstddef>
#include <cstdint>

#include "mbus/message.hpp"

namespace protocol {

enum class ReplyStatus : uint8_t { Ok, Failed, Timeout, Error, Sent };
inline constexpr size_t kReplyStatuses = 5;

// Ok, Failed, or for an error reply Timeout (ERR_TIMEOUT) or Error. A reply
// without FLD_STATUS is a success. Sent is for one-way commands, which have
// no reply.
ReplyStatus replyStatusOf(const mbus::message& reply);
// "ok", "failed", "timeout", "error", "sent".
const char* replyStatusName(ReplyStatus status);

}  // namespace protocol
