#pragma once
// The send/expect steps of a probe script, for any transport. The TCP and
// UDP probes own one each and feed it what their transport reports; it
// sends through them, tests the patterns, counts the steps, keeps what came
// back and records what happened for the reply.
//
// A step is tested against everything received since it began: a reject
// pattern that matches fails the probe, then the step passes when it awaits
// no pattern or its pattern matches. Passing a step sends the next step's
// send and forgets what was received; a next step without an expect pattern
// ends the script right after that send. A pattern that does not compile
// fails the probe when its step begins.
//
// Testing costs a pass over all the step has received. While that is small
// every arrival is tested; past kEagerTestBytes an arrival is tested at
// once only when the text has doubled since its last test, else within
// kRescanDelayUs, once for all that came meanwhile. A peer that drips bytes
// onto a large text thus costs a bounded number of passes per byte, and a
// match is still found, a few milliseconds late at most.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "mbus/message.hpp"
#include "probe/expect_pattern.hpp"
#include "probe/received_text.hpp"
#include "probe/rescan_deadline.hpp"
#include "protocol/probe_report.hpp"
#include "protocol/probe_script.hpp"
#include "support/ref_counted.hpp"

class StepEngine {
 public:
  // Its deferred tests run on loop (its probe's).
  explicit StepEngine(mbus::ThinRunner& loop) : loop_(loop), deadline_(loop) {}

  // What a call leaves the probe to do: wait for more, succeed, or fail
  // with text.
  struct Verdict {
    enum class Kind { Wait, Done, Failed };
    Kind kind = Kind::Wait;
    std::string text;
  };

  // What the engine needs of a transport.
  class Transport {
   public:
    // Hands bytes (never empty) to the peer: queued, written or sent as
    // one datagram.
    virtual void sendBytes(std::string_view bytes) = 0;
    // A deferred test's verdict, from the loop (not inside a call to the
    // engine). May destroy the engine.
    virtual void settle(Verdict verdict) = 0;
    // The step the script's STARTTLS follows has passed: TLS begins before
    // the next step's send, which then goes over it.
    virtual void startTls() {}

   protected:
    ~Transport() = default;
  };

  // Reads the script of request and compiles its patterns; startMs is when
  // the probe started (PendingRequest::nowMs), for the report's times.
  void load(const mbus::message& request, uint32_t startMs);

  // Step 1's send, unless the script has no_initial_send. With untilUp
  // the transport keeps it until it is up (a connecting TCP connection),
  // and the report says it was sent once up() is called.
  void sendFirst(Transport& transport, bool untilUp);
  // The transport is up (the TCP connect report).
  void up();
  // Step 1 begins with nothing received yet (the UDP probe at its start):
  // fails when its expect pattern does not compile.
  Verdict firstStepBegins();
  // Bytes received (a chunk or a datagram; may be empty), then the test of
  // the current step. An empty call only tests (the TCP connect report).
  Verdict received(Transport& transport, const char* data, size_t length);

  // FLD_STEP on a failure or timeout (the step, or 0 when the transport
  // never came up), FLD_RECEIVED and, when asked for, FLD_REPORT.
  // failedStep, when given, is the FLD_STEP of a failure or timeout instead
  // (a TLS handshake's, which is not a step's).
  void addDetails(mbus::message& reply, bool succeeded, bool reachedPeer,
                  std::optional<uint32_t> failedStep = std::nullopt) const;

  const protocol::ProbeScript& script() const { return script_; }

 private:
  Verdict test(Transport& transport);
  // Tests now, or defers the test as the class comment says.
  Verdict testOrDefer(Transport& transport);
  Verdict failed(std::string text) const { return {Verdict::Kind::Failed, std::move(text)}; }
  void send(Transport& transport, size_t step);
  void record(protocol::ProbeEvent::Kind kind, uint32_t bytes = 0, std::string_view excerpt = {});
  const ExpectPattern* awaited(size_t s) const;

  mbus::ThinRunner& loop_;
  protocol::ProbeScript script_;
  support::Ref<ExpectPattern> expect_[protocol::kMaxSteps];
  support::Ref<ExpectPattern> reject_[protocol::kMaxSteps];
  uint32_t step_ = 0;      // 0-2
  ReceivedText received_;  // since the current step began
  // The first bytes received in the last step that received any (FLD_RECEIVED).
  std::string excerpt_;
  uint32_t excerptStep_ = 0;
  // The report, kept only when the request asks for it.
  bool reporting_ = false;
  uint32_t startMs_ = 0;
  std::vector<protocol::ProbeEvent> events_;
  size_t heldSend_ = 0;  // bytes of step 1's send waiting for up()
  // Size of the text at its last test; a deferred test waits for the deadline.
  size_t testedSize_ = 0;
  RescanDeadline deadline_;
};

// Texts up to this size are tested on every arrival.
inline constexpr size_t kEagerTestBytes = 64 * 1024;
// How long a deferred test waits at most.
inline constexpr uint32_t kRescanDelayUs = 5000;
