#pragma once
// What the send/expect probes tell beyond the outcome of their script: reject
// patterns (FLD_REJECT1..3) that end a step with a failure, and the excerpt
// of what came back (FLD_RECEIVED) that tells a caller why a step failed.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "mbus/message.hpp"
#include "probe/expect_pattern.hpp"
#include "support/ref_counted.hpp"

// Bytes of the excerpt a reply carries at most.
inline constexpr size_t kExcerptSize = 256;

// The reject patterns of one probe, compiled once when it starts.
class RejectPatterns {
 public:
  void compile(const mbus::message& request);
  // Tested whenever step s (0-2) is tested, before its expect pattern: the
  // failure text when the pattern matches text ("rejected: matched
  // /<pattern>/") or did not compile ("bad pattern: ..."); nullopt otherwise.
  std::optional<std::string> verdict(const mbus::message& request, uint32_t s,
                                     std::string_view text) const;

 private:
  support::Ref<ExpectPattern> at_[3];
};

// The first kExcerptSize bytes received in the last step that received any.
class ReceivedExcerpt {
 public:
  // received: everything received in step s so far.
  void note(uint32_t s, std::string_view received);
  // FLD_RECEIVED, when anything was received.
  void addTo(mbus::message& reply) const;

 private:
  std::string bytes_;
  uint32_t step_ = 0;
};

// The FLD_REJECTn field of step s (0-2).
uint32_t rejectField(uint32_t s);
