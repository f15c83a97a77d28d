/*
 * Compiles the three reject patterns once per probe and tests the one for step s, rebuilding the
 * failure text from the request's field. ReceivedExcerpt keeps the first kExcerptSize bytes of the
 * latest step that received any.
 */
#include "probe/step_report.hpp"

#include "protocol/fields.hpp"

using mbus::string_id;

uint32_t rejectField(uint32_t s) {
  // Any s above 1 maps to FLD_REJECT3.
  return s == 0 ? FLD_REJECT1 : s == 1 ? FLD_REJECT2 : FLD_REJECT3;
}

void RejectPatterns::compile(const mbus::message& request) {
  for (uint32_t s = 0; s < 3; ++s)
    at_[s] = patternFromField(request.get<string_id>(rejectField(s)));
}

std::optional<std::string> RejectPatterns::verdict(const mbus::message& request, uint32_t s,
                                                   std::string_view text) const {
  // A step beyond 2 has no pattern and never rejects.
  const ExpectPattern* pattern = s < 3 ? at_[s].get() : nullptr;
  if (!pattern) return std::nullopt;
  if (!pattern->compiled()) return pattern->badPatternText();
  if (!pattern->matches(text)) return std::nullopt;
  std::string why = "rejected: matched /";
  why += request.get<string_id>(rejectField(s));
  why += '/';
  return why;
}

void ReceivedExcerpt::note(uint32_t s, std::string_view received) {
  if (received.empty()) return;
  // Within a step the excerpt only grows until it is full.
  if (s == step_ && bytes_.size() >= kExcerptSize) return;
  step_ = s;
  bytes_.assign(received.substr(0, kExcerptSize));
}

void ReceivedExcerpt::addTo(mbus::message& reply) const {
  if (!bytes_.empty()) reply.insert<string_id>(FLD_RECEIVED, bytes_);
}
