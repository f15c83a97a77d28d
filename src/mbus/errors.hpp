#pragma once
#include <string>
#include <string_view>

#include "mbus/message.hpp"

namespace mbus {

// An error reply: FLD_STATUS error, FLD_ERR_CODE and FLD_ERR_TEXT.
message errorMsg(uint32_t code, std::string_view text);
// A failure reply: FLD_STATUS failed and FLD_ERR_TEXT.
message failedMsg(std::string_view text);
// "call: strerror text", e.g. "connect: Connection refused".
std::string sysctlErrorStr(std::string_view call, int err);

}  // namespace mbus
