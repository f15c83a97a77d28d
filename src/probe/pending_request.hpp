#pragma once
// One answered command in flight. Owns itself and deletes itself in the step
// in which it sends its one reply: success, failure or timeout.
#include <cstdint>
#include <string_view>

#include "mbus/in_flight.hpp"
#include "mbus/message.hpp"
#include "mbus/timer.hpp"

namespace mbus {
class Looper;
class ThinRunner;
}  // namespace mbus

// Lifetime idiom: the one object that deletes itself ("delete this"); it is
// the request, and its reply is its end. Everything that can call back into
// it (timer, sockets, map entries) it owns and releases on the way out.
class PendingRequest {
 public:
  // On looper: its timer and sockets run there, its reply goes through it.
  explicit PendingRequest(mbus::Looper& looper);
  virtual ~PendingRequest();
  PendingRequest(const PendingRequest&) = delete;
  PendingRequest& operator=(const PendingRequest&) = delete;

  // Starts the timeout: FLD_TIMEOUT (default 10000) divided by 10, in timer
  // units, and ties this request to its sender, so that it ends when the
  // sender goes. Called once, right after the request copy is stored.
  void armTimeout();
  // Success: the reply plus FLD_ELAPSED. Deletes this object.
  void complete();
  // Failure reply with text, plus FLD_ELAPSED; earlier reply fields are
  // dropped. Deletes this object.
  void fail(std::string_view text);

  // The loop's milliseconds (monotonic unless a test put in its own clock),
  // in 32-bit wrapping arithmetic.
  uint32_t nowMs() const;
  // The same on loop, for what works for a request (its step engine).
  static uint32_t nowMs(mbus::ThinRunner& loop);

 protected:
  // Fields a command adds to each of its replies, whatever their kind (a
  // failure's and a timeout's included), as the last step before sending.
  virtual void addDetails(mbus::message& reply, bool succeeded) {
    (void)reply;
    (void)succeeded;
  }

  mbus::Looper& looper;
  uint32_t startTime;
  mbus::Timer timer;
  mbus::message request;
  mbus::message reply;

 private:
  void onTimeout();
  // The service stops before this request ended: answers "service
  // stopping" and deletes this object.
  void onStop();
  // Its sender has gone: deletes this object without a reply.
  void onSenderGone();

  // Known to the loop while in flight, so that a stopping service can end it.
  mbus::InFlight inFlight_;
};
