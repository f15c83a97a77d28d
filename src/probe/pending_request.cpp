#include "probe/pending_request.hpp"

#include <algorithm>

#include "mbus/admission.hpp"
#include "mbus/errors.hpp"
#include "mbus/looper.hpp"
#include "mbus/reserved.hpp"
#include "protocol/fields.hpp"
#include "support/duration.hpp"

uint32_t PendingRequest::nowMs(mbus::ThinRunner& loop) {
  // The clock the timeout runs on, so that elapsed times and timeouts agree.
  // Between passes the loop's time may be old; inside one it is the pass's.
  loop.updateTime();
  return static_cast<uint32_t>(loop.nowMs());
}

uint32_t PendingRequest::nowMs() const {
  return nowMs(looper);
}

PendingRequest::PendingRequest(mbus::Looper& looper)
    : looper(looper), startTime(nowMs()), inFlight_(looper.inFlight(), [this] { onStop(); }) {}

PendingRequest::~PendingRequest() = default;

void PendingRequest::armTimeout() {
  // Capped: a request that could wait for weeks would hold what it holds
  // (a transaction id, a socket, its share of the room) for as long.
  const uint32_t ms =
      std::min(request.get<mbus::u32_id>(FLD_TIMEOUT, DEFAULT_TIMEOUT_MS), support::kMaxDurationMs);
  // Rounded up to whole timer units: a request never times out early.
  timer = mbus::Timer(looper, mbus::timerUnitsFor(ms), [this] { onTimeout(); });
  if (const auto& route = request.route())
    if (mbus::SenderShare* sender = route->sender())
      inFlight_.joinSender(sender->work, [this] { onSenderGone(); });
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

void PendingRequest::onSenderGone() {
  delete this;
}

void PendingRequest::onStop() {
  looper.replyMessage(request, mbus::errorMsg(mbus::ERR_SERVICE_STOPPING, "service stopping"));
  delete this;
}
