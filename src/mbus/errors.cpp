/*
 * Builds the error and failure replies as messages and formats a system call's errno as text; both
 * replies carry FLD_ERR_TEXT, and only error replies carry a code.
 */
#include "mbus/errors.hpp"

#include <cstring>

#include "mbus/reserved.hpp"

namespace mbus {

message errorMsg(uint32_t code, std::string_view text) {
  message m;
  m.insert<u32_id>(FLD_STATUS, STATUS_ERROR);
  m.insert<u32_id>(FLD_ERR_CODE, code);
  m.insert<string_id>(FLD_ERR_TEXT, std::string(text));
  return m;
}

message failedMsg(std::string_view text) {
  message m;
  m.insert<u32_id>(FLD_STATUS, STATUS_FAILED);
  m.insert<string_id>(FLD_ERR_TEXT, std::string(text));
  return m;
}

std::string sysctlErrorStr(std::string_view call, int err) {
  std::string s(call);
  s += ": ";
  s += strerror(err);
  return s;
}

}  // namespace mbus
