#pragma once
// Building probe commands and reading their replies in tests.
#include <cstdint>
#include <string>

#include "mbus/message.hpp"

namespace testing_support {

// The script fields of a send/expect probe; empty strings are left out.
struct ProbeScript {
  std::string send1 = {};
  std::string expect1 = {};
  std::string send2 = {};
  std::string expect2 = {};
  std::string send3 = {};
  std::string expect3 = {};
  std::string reject1 = {};
  std::string reject2 = {};
  std::string reject3 = {};
  bool skipFirstExpect = false;
  bool noInitialSend = false;
  uint32_t timeoutMs = 0;  // 0: FLD_TIMEOUT left out (10000)
};

mbus::message probeCommand(uint32_t cmd, uint32_t address, uint32_t port, const ProbeScript& s);

// "ok", "failed: <text>", "timeout" or "unexpected reply", for readable
// comparisons; also checks the fields each reply kind must and must not carry
// (FLD_CONNECTED on every TCP reply, FLD_STEP on failures and timeouts).
std::string describeReply(const mbus::message& reply, uint32_t cmd);

}  // namespace testing_support
