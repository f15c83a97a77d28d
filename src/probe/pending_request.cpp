#include "probe/pending_request.hpp"

#include "mbus/errors.hpp"
#include "mbus/looper.hpp"
#include "mbus/reserved.hpp"
#include "protocol/fields.hpp"

uint32_t PendingRequest::nowMs() const {
  // The clock the timeout runs on, so that elapsed times and timeouts agree.
  // Between passes the loop's time may be old; inside one it is the pass's.
  looper.updateTime();
  return static_cast<uint32_t>(looper.nowMs());
}

PendingRequest::PendingRequest(mbus::Looper& looper)
    : looper(looper), startTime(nowMs()), inFlight_(looper.inFlight(), [this] { onStop(); }) {}

PendingRequest::~PendingRequest() = default;

void PendingRequest::armTimeout() {
  // Rounded up to whole timer units: a request never times out early.
  const uint32_t units =
      mbus::timerUnitsFor(request.get<mbus::u32_id>(FLD_TIMEOUT, DEFAULT_TIMEOUT_MS));
  timer = mbus::Timer(looper, units, [this] { onTimeout(); });
}

void PendingRequest::complete() {
  reply.insert<mbus::u32_id>(FLD_ELAPSED, nowMs() - startTime);
  addDetails(reply, true);
  looper.replyMessage(request, std::move(reply));
  delete this;
}

void PendingRequest::fail(std::string_view text) {
  reply = mbus::failedMsg(text);
  reply.insert<mbus::u32_id>(FLD_ELAPSED, nowMs() - startTime);
  addDetails(reply, false);
  looper.replyMessage(request, std::move(reply));
  delete this;
}

void PendingRequest::onTimeout() {
  mbus::message timedOut = mbus::errorMsg(ERR_TIMEOUT, "timeout");
  addDetails(timedOut, false);
  looper.replyMessage(request, std::move(timedOut));
  delete this;
}

void PendingRequest::onStop() {
  looper.replyMessage(request, mbus::errorMsg(mbus::ERR_SERVICE_STOPPING, "service stopping"));
  delete this;
}
