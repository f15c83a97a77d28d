/*
 * Builds probe command messages from a script and turns probe replies into short verdict strings
 * for test assertions. probeCommand adds each script text, flag and timeout only when it is set.
 * describeReply checks which fields the reply carries against the command kind before it reads the
 * status, so a reply with a good status but stray or missing fields still reads as unexpected.
 */
#include "support/probe_messages.hpp"

#include "mbus/reserved.hpp"
#include "protocol/fields.hpp"

using mbus::bool_id;
using mbus::string_id;
using mbus::u32_id;

namespace testing_support {

mbus::message probeCommand(uint32_t cmd, uint32_t address, uint32_t port, const ProbeScript& s) {
  mbus::message m;
  m.insert<u32_id>(FLD_CMD, cmd);
  m.insert<mbus::be32_id>(FLD_ADDRESS, address);
  m.insert<u32_id>(FLD_PORT, port);
  // An empty text adds no field at all, so the receiver sees the field absent rather than empty.
  auto text = [&](uint32_t id, const std::string& v) {
    if (!v.empty()) m.insert<string_id>(id, v);
  };
  text(FLD_SEND1, s.send1);
  text(FLD_EXPECT1, s.expect1);
  text(FLD_SEND2, s.send2);
  text(FLD_EXPECT2, s.expect2);
  text(FLD_SEND3, s.send3);
  text(FLD_EXPECT3, s.expect3);
  text(FLD_REJECT1, s.reject1);
  text(FLD_REJECT2, s.reject2);
  text(FLD_REJECT3, s.reject3);
  if (s.skipFirstExpect) m.insert<bool_id>(FLD_SKIP_FIRST_EXPECT, true);
  if (s.noInitialSend) m.insert<bool_id>(FLD_NO_INITIAL_SEND, true);
  if (s.timeoutMs) m.insert<u32_id>(FLD_TIMEOUT, s.timeoutMs);
  return m;
}

std::string describeReply(const mbus::message& r, uint32_t cmd) {
  // A reply with no status reads as 0, the success value, and so goes on to the field checks.
  const uint32_t status = r.get<u32_id>(mbus::FLD_STATUS, 0);
  // The TCP probe tells on every reply whether it got connected; the UDP
  // probe never does.
  if (cmd == CMD_TCP_PROBE ? !r.has(FLD_CONNECTED) : r.has(FLD_CONNECTED))
    return "unexpected reply";
  // Only a failure or a timeout names the step it ended in.
  if (r.has(FLD_STEP) == (status == 0)) return "unexpected reply";
  if (status == mbus::STATUS_ERROR) {
    // The only error accepted is a timeout: code ERR_TIMEOUT, text exactly "timeout", and no
    // elapsed time.
    if (r.get<u32_id>(mbus::FLD_ERR_CODE) == ERR_TIMEOUT &&
        r.get<string_id>(mbus::FLD_ERR_TEXT) == "timeout" && !r.has(FLD_ELAPSED))
      return "timeout";
    return "unexpected reply";
  }
  // Every reply that is not an error, success or failure alike, must carry the elapsed time.
  if (!r.has(FLD_ELAPSED)) return "unexpected reply";
  if (status == mbus::STATUS_FAILED) return "failed: " + r.get<string_id>(mbus::FLD_ERR_TEXT);
  if (status != 0) return "unexpected reply";
  // Status 0 on a TCP probe also needs FLD_CONNECTED true; with false it reads as unexpected.
  if (cmd == CMD_TCP_PROBE && !r.get<bool_id>(FLD_CONNECTED)) return "unexpected reply";
  return "ok";
}

}  // namespace testing_support
