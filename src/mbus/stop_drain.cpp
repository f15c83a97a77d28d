#include "mbus/stop_drain.hpp"

#include "mbus/diagnostics.hpp"
#include "mbus/looper.hpp"
#include "mbus/timer.hpp"

namespace mbus {

void drainForStop(Looper& looper, ServerTransport& transport) {
  // The timers only raise flags: requests are ended between passes, never
  // from inside another handler.
  bool graceOver = false;
  bool deadlinePassed = false;
  Timer grace(looper, kStopGraceUnits, [&graceOver] { graceOver = true; });
  Timer deadline(looper, kStopDeadlineUnits, [&deadlinePassed] { deadlinePassed = true; });
  InFlightSet& work = looper.inFlight();
  transport.stopTaking();
  for (StopParticipant* p : looper.stopParticipants()) p->stopTaking();
  const auto flushed = [&] {
    for (StopParticipant* p : looper.stopParticipants())
      if (!p->flushed()) return false;
    return transport.flushed();
  };
  while (!graceOver && !deadlinePassed && !(work.empty() && transport.settled())) looper.runOnce();
  if (!work.empty()) {
    diag() << transport.name() << ": stopping with " << work.size() << " requests unfinished";
    work.cancelAll();
  }
  while (!deadlinePassed && !flushed()) {
    looper.runOnce();
    // A command that still came in (a bus that could not settle) ends at
    // once.
    work.cancelAll();
  }
  transport.close();
  for (StopParticipant* p : looper.stopParticipants()) p->close();
  // Nothing runs any more that could answer them.
  work.cancelAll();
}

}  // namespace mbus
