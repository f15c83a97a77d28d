/*
 * Runs one probe's steps: load reads the script, compiles each step's patterns and picks the
 * budget share for the received text, and each received call appends, reports and then tests or
 * defers. test checks the reject pattern before the expect pattern and, on a pass, sends the next
 * step's bytes and restarts the text. Report events stop at kMaxReportEvents.
 */
#include "probe/step_engine.hpp"

#include <algorithm>
#include <limits>

#include "probe/pending_request.hpp"
#include "protocol/fields.hpp"

using mbus::bool_id;
using mbus::string_id;
using mbus::u32_id;
using protocol::ProbeEvent;

namespace {

// Bytes of the excerpt a reply carries at most (FLD_RECEIVED).
constexpr size_t kExcerptSize = 256;

// Saturates rather than wraps: any count above 4294967295 is reported as 4294967295.
uint32_t clamp32(size_t n) {
  return static_cast<uint32_t>(std::min<size_t>(n, std::numeric_limits<uint32_t>::max()));
}

}  // namespace

void StepEngine::load(const mbus::message& request, uint32_t startMs) {
  script_ = protocol::ProbeScript::fromRequest(request);
  for (size_t s = 0; s < protocol::kMaxSteps; ++s) {
    expect_[s] = patternFromField(script_.expect(s));
    reject_[s] = patternFromField(script_.reject(s));
  }
  reporting_ = request.get<bool_id>(FLD_WANT_REPORT);
  startMs_ = startMs;
  // The probes of one target share a part of the receive budget.
  if (const mbus::Field* a6 = request.find(FLD_ADDRESS6); a6 && a6->type == mbus::FieldType::Ip6)
    received_.setTarget("6:" + std::string(a6->str));
  else
    received_.setTarget("4:" + std::to_string(request.get<mbus::be32_id>(FLD_ADDRESS)));
}

const ExpectPattern* StepEngine::awaited(size_t s) const {
  // When the script skips its first expect, step 0 awaits nothing and passes on its first test.
  return s == 0 && script_.skipFirstExpect ? nullptr : expect_[s].get();
}

void StepEngine::record(ProbeEvent::Kind kind, uint32_t bytes, std::string_view excerpt) {
  if (!reporting_ || events_.size() >= protocol::kMaxReportEvents) return;
  events_.push_back({kind, static_cast<uint8_t>(step_), PendingRequest::nowMs(loop_) - startMs_,
                     bytes, std::string(excerpt.substr(0, protocol::kReportExcerpt))});
}

void StepEngine::send(Transport& transport, size_t s) {
  const std::string& bytes = script_.send(s);
  if (bytes.empty()) return;
  transport.sendBytes(bytes);
  record(ProbeEvent::Kind::Sent, clamp32(bytes.size()), bytes);
}

void StepEngine::sendFirst(Transport& transport, bool untilUp) {
  if (script_.noInitialSend || script_.send(0).empty()) return;
  if (!untilUp) return send(transport, 0);
  transport.sendBytes(script_.send(0));
  heldSend_ = script_.send(0).size();
}

void StepEngine::up() {
  record(ProbeEvent::Kind::Connected);
  // The connection wrote what it held as it came up.
  if (heldSend_) record(ProbeEvent::Kind::Sent, clamp32(heldSend_), script_.send(0));
  heldSend_ = 0;
}

StepEngine::Verdict StepEngine::firstStepBegins() {
  if (const ExpectPattern* p = awaited(0); p && !p->compiled()) return failed(p->badPatternText());
  return {};
}

StepEngine::Verdict StepEngine::received(Transport& transport, const char* data, size_t length) {
  if (length) {
    auto kept = received_.append(data, length);
    if (kept != ReceivedText::Append::Kept && deadline_.armed()) {
      // What came before may hold the match a deferred test has yet to find:
      // it is tested first, and the bytes go to the next step if it passes.
      deadline_.cancel();
      if (Verdict v = test(transport); v.kind != Verdict::Kind::Wait) return v;
      // After a pass, test has cleared the text, so the chunk begins the next step's text; if the
      // step still waits, the chunk meets the same limits again.
      kept = received_.append(data, length);
    }
    if (reporting_) {
      // One event per step for all it received: its count and first bytes.
      ProbeEvent* last = events_.empty() ? nullptr : &events_.back();
      if (last && last->kind == ProbeEvent::Kind::Received && last->step == step_) {
        // Summed in size_t and then clamped, so a long stream stops at the maximum instead of
        // wrapping.
        last->bytes = clamp32(size_t{last->bytes} + length);
        const size_t room = protocol::kReportExcerpt - last->excerpt.size();
        last->excerpt.append(data, std::min(room, length));
      } else {
        record(ProbeEvent::Kind::Received, clamp32(length), std::string_view(data, length));
      }
    }
    if (kept != ReceivedText::Append::Kept) return failed(received_.refusal(kept));
    // Within a step the excerpt only grows until it is full.
    if (excerptStep_ != step_ || excerpt_.size() < kExcerptSize) {
      excerptStep_ = step_;
      excerpt_.assign(received_.view().substr(0, kExcerptSize));
    }
  }
  return testOrDefer(transport);
}

StepEngine::Verdict StepEngine::testOrDefer(Transport& transport) {
  const size_t size = received_.view().size();
  // After a clear testedSize_ is 0, so the first test of a step always runs. For example, after a
  // test at 100 KiB a text of 150 KiB defers, and one of 200 KiB is tested at once.
  if (size <= kEagerTestBytes || size >= 2 * testedSize_) return test(transport);
  if (deadline_.armed()) return {};
  Transport* t = &transport;
  // The verdict of a deferred test reaches the transport through settle; when no timer can be had,
  // the test runs now.
  if (!deadline_.arm(kRescanDelayUs, [this, t] { t->settle(test(*t)); })) return test(transport);
  return {};
}

StepEngine::Verdict StepEngine::test(Transport& transport) {
  // A pending deferred test is dropped, since this test covers all received so far.
  deadline_.cancel();
  testedSize_ = received_.view().size();
  if (const ExpectPattern* reject = reject_[step_].get()) {
    if (!reject->compiled()) return failed(reject->badPatternText());
    if (reject->matches(received_.view()))
      return failed("rejected: matched /" + script_.reject(step_) + "/");
  }
  const ExpectPattern* pattern = awaited(step_);
  if (pattern) {
    if (!pattern->compiled()) return failed(pattern->badPatternText());
    if (!pattern->matches(received_.view())) return {};
  }
  record(step_ == 0 && script_.skipFirstExpect ? ProbeEvent::Kind::PassedUntested
                                               : ProbeEvent::Kind::Passed);
  // starttlsAfter counts from 1: a value of 1 starts TLS once step 0 passes, before the send of
  // step index 1 goes out.
  if (script_.tls.starttlsAfter == step_ + 1) transport.startTls();
  if (step_ == protocol::kMaxSteps - 1) return {Verdict::Kind::Done, {}};

  ++step_;
  send(transport, step_);
  received_.clear();
  testedSize_ = 0;
  const ExpectPattern* next = expect_[step_].get();
  if (!next) return {Verdict::Kind::Done, {}};
  // A pattern that cannot match ends the probe as soon as its step begins.
  if (!next->compiled()) return failed(next->badPatternText());
  return {};
}

void StepEngine::addDetails(mbus::message& reply, bool succeeded, bool reachedPeer,
                            std::optional<uint32_t> failedStep) const {
  if (!succeeded)
    reply.insert<u32_id>(FLD_STEP, failedStep ? *failedStep : reachedPeer ? step_ + 1 : 0);
  if (!excerpt_.empty()) reply.insert<string_id>(FLD_RECEIVED, excerpt_);
  if (reporting_) reply.insert<string_id>(FLD_REPORT, protocol::encodeReport(events_));
}
