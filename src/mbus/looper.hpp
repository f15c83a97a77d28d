#pragma once
// The service's face on the bus: receives commands from the transport,
// checks their policy and hands them to handleCmd; sends replies back.
#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "mbus/admission.hpp"
#include "mbus/in_flight.hpp"
#include "mbus/message.hpp"
#include "mbus/runtime_settings.hpp"
#include "mbus/thin_runner.hpp"

namespace mbus {

class StopParticipant;

// Permission value each command code needs; codes without one are open.
class policies {
 public:
  void set_policy(uint32_t cmd, uint32_t value) { required_[cmd] = value; }
  // True when the sender was granted every bit the command's policy needs.
  bool is_allowed(const message& msg) const;

 private:
  std::unordered_map<uint32_t, uint32_t> required_;
};

class Handler {
 public:
  virtual ~Handler() = default;
  // Each command that passed its policy check. The runtime's own version
  // answers every code with "unknown command".
  virtual void handleCmd(const message& msg, unsigned arg);
  // Sends reply to the request's sender, with the request's FLD_SEQ. A reply
  // without FLD_STATUS is a success. Dropped when the sender is gone.
  void replyMessage(const message& request, message reply);

 protected:
  // Fields every reply of this service carries, whoever made the reply (a
  // command, the runtime, a transport): added by replyMessage, last, on the
  // way out. The runtime adds none.
  virtual void addReplyFields(message& reply) { (void)reply; }
};

// A bus the Looper serves: it feeds commands to dispatchMessage. Made by the
// program (or its transport layer) and handed over with setTransport.
// When the service stops, the Looper drains it (see stop_drain.hpp):
// stopTaking(), then passes until settled() and the requests in flight are
// done, then until flushed(), then close().
class ServerTransport {
 public:
  virtual ~ServerTransport() = default;
  // Begins its diagnostic lines: "unix", "nats".
  virtual const char* name() const { return "bus"; }
  // No new senders and no new commands from now on; replies still go out.
  virtual void stopTaking() {}
  // No command taken before stopTaking() is still on its way in.
  virtual bool settled() const { return true; }
  // Every reply queued so far has left, or its receiver is gone.
  virtual bool flushed() const { return true; }
  // The end: pushes out what it can at once and lets go of the bus. Called
  // once, with the loop still usable.
  virtual void close() {}
  // Whether the bus can be reached now (a broker may be away for a while).
  virtual bool connected() const { return true; }
};

// Watches the commands a Looper receives (the service's metrics, say),
// whatever road they came by. Registered by whoever reads what it counts.
class CommandObserver {
 public:
  virtual ~CommandObserver() = default;
  // A command about to be dispatched. Returns the route its reply takes:
  // route itself or one wrapping it. route is null for a one-way command.
  virtual std::shared_ptr<ReplyRoute> observe(uint32_t cmd, std::shared_ptr<ReplyRoute> route) = 0;
  // A message that could not be decoded or names no command.
  virtual void badMessage() = 0;
};

class Looper : public Handler, public ThinRunner {
 public:
  // The platform's signature; every argument is 0 here and none is used.
  Looper(unsigned, unsigned, unsigned, unsigned, unsigned, unsigned, unsigned, unsigned, unsigned,
         unsigned, unsigned, unsigned, unsigned);
  ~Looper() override;

  // Serves the transport handed over (or, in-process, none) until
  // shutdown(), SIGINT or SIGTERM, then drains and closes it (see
  // stop_drain.hpp). Without either it ends at once with exit status 2.
  void run() override;

  // Entry of every inbound command once decoded: policy check, then
  // handleCmd.
  void dispatchMessage(const message& msg);
  policies& policyTable() { return policies_; }
  // The requests in flight on this loop.
  InFlightSet& inFlight() { return inFlight_; }
  // The room requests may take; shared with the routes that give it back.
  const std::shared_ptr<Admission>& admission() const { return admission_; }

  // Takes SIGINT and SIGTERM from now on, for this thread and every thread
  // started later: call it before a transport starts threads (libnats does)
  // or can be reached. run() does it too.
  void watchSignals();
  // The bus served from now on; closed when run() ends.
  void setTransport(std::unique_ptr<ServerTransport> transport);
  // The runtime's settings, read when the bus is joined; the service takes
  // what concerns it. The runtime itself uses none of them.
  virtual void applySettings(const RuntimeSettings&) {}
  const ServerTransport* transport() const { return transport_.get(); }
  // No transport: commands come only from this process.
  void serveInProcess() { inProcess_ = true; }
  // One observer at a time; null for none.
  void setCommandObserver(CommandObserver* observer) { observer_ = observer; }
  CommandObserver* commandObserver() const { return observer_; }
  // Drained with the transport when the service stops (see stop_drain.hpp).
  // A participant removes itself before it is destroyed.
  void addStopParticipant(StopParticipant* p) { stopParticipants_.push_back(p); }
  void removeStopParticipant(StopParticipant* p) { std::erase(stopParticipants_, p); }
  const std::vector<StopParticipant*>& stopParticipants() const { return stopParticipants_; }
  // 0, or 2 when the bus could not be joined or was lost for good.
  int exitStatus() const { return exitStatus_; }
  void setExitStatus(int status) { exitStatus_ = status; }
  // Ends run() as shutdown() does, with exit status 2: the bus will not
  // let this service work. why is the line the program shows on standard
  // error (failure()); the first one given stays.
  void fail(const std::string& why);
  const std::string& failure() const { return failure_; }

 private:
  policies policies_;
  InFlightSet inFlight_;
  std::shared_ptr<Admission> admission_ = std::make_shared<Admission>();
  std::unique_ptr<ServerTransport> transport_;
  CommandObserver* observer_ = nullptr;
  std::vector<StopParticipant*> stopParticipants_;
  bool inProcess_ = false;
  int exitStatus_ = 0;
  std::string failure_;
  int signalFd_ = -1;
  IoWatch signalWatch_;
};

// Commands that are never answered. A transport carries them out even when
// the sender left no way back; other commands without one are dropped.
void declareOneWayCommand(uint32_t cmd);
bool isOneWayCommand(uint32_t cmd);

}  // namespace mbus
