/*
 * Runs the service's side of the bus: commands a transport decodes enter dispatchMessage, pass the
 * policy table's permission check and reach handleCmd, whose answers go back on the request's
 * route through replyMessage. run() turns SIGINT and SIGTERM into a signalfd watched on the loop,
 * so either one ends the loop through shutdown(), and then drains the transport. A process-wide
 * set of one-way command codes lives here too.
 */
#include "mbus/looper.hpp"

#include <signal.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <unordered_set>

#include "mbus/diagnostics.hpp"
#include "mbus/errors.hpp"
#include "mbus/reserved.hpp"
#include "mbus/stop_drain.hpp"

namespace mbus {

namespace {
std::unordered_set<uint32_t>& oneWayCommands() {
  // A function-local static is built on first use, so declarations made during other static
  // initialization still find it ready.
  static std::unordered_set<uint32_t> commands;
  return commands;
}
}  // namespace

void declareOneWayCommand(uint32_t cmd) {
  oneWayCommands().insert(cmd);
}
bool isOneWayCommand(uint32_t cmd) {
  return oneWayCommands().count(cmd) != 0;
}

bool policies::is_allowed(const message& msg) const {
  auto it = required_.find(msg.get<u32_id>(FLD_CMD));
  if (it == required_.end()) return true;
  // A message without a route is granted every permission. Example: a policy of 0b110 against
  // granted bits 0b010 leaves 0b100, so the command is denied.
  const uint32_t granted = msg.route() ? msg.route()->permissions() : ALL_PERMISSIONS;
  return (it->second & ~granted) == 0;
}

void Handler::handleCmd(const message& msg, unsigned) {
  replyMessage(msg, errorMsg(ERR_UNKNOWN_COMMAND, "unknown command"));
}

void Handler::replyMessage(const message& request, message reply) {
  const auto& route = request.route();
  // No route means nobody to answer, so the reply is dropped.
  if (!route) return;
  if (!reply.has(FLD_STATUS)) reply.insert<u32_id>(FLD_STATUS, STATUS_OK);
  // The sender tells its replies apart by it, whatever the transport.
  if (const Field* seq = request.find(FLD_SEQ); seq && seq->type == FieldType::U32)
    reply.insert<u32_id>(FLD_SEQ, seq->num);
  addReplyFields(reply);
  route->deliver(request, std::move(reply));
}

Looper::Looper(unsigned, unsigned, unsigned, unsigned, unsigned, unsigned, unsigned, unsigned,
               unsigned, unsigned, unsigned, unsigned, unsigned) {
  // The service's loop carries the process's diagnostic limits.
  setDiagLoop(this);
  // Writes to a vanished peer must fail with EPIPE, not end the process.
  signal(SIGPIPE, SIG_IGN);
}

Looper::~Looper() {
  transport_.reset();
  if (signalFd_ >= 0) {
    signalWatch_.stop();
    close(signalFd_);
  }
}

void Looper::dispatchMessage(const message& msg) {
  if (!policies_.is_allowed(msg)) {
    replyMessage(msg, errorMsg(ERR_DENIED, "permission denied"));
    return;
  }
  handleCmd(msg, 0);
}

void Looper::setTransport(std::unique_ptr<ServerTransport> transport) {
  transport_ = std::move(transport);
}

void Looper::fail(const std::string& why) {
  if (failure_.empty()) failure_ = why;
  exitStatus_ = 2;
  shutdown();
}

void Looper::watchSignals() {
  if (signalFd_ >= 0) return;
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  // Blocked first, so both signals wait for the signalfd instead of taking their default action.
  sigprocmask(SIG_BLOCK, &set, nullptr);
  signalFd_ = signalfd(-1, &set, SFD_NONBLOCK | SFD_CLOEXEC);
  if (auto err = signalWatch_.start(*this, signalFd_, EV_READ, [this](unsigned) {
        signalfd_siginfo info;
        // Reads every queued siginfo until the nonblocking descriptor is empty, so signals that
        // arrived together cost one wakeup.
        while (read(signalFd_, &info, sizeof info) == sizeof info) {
        }
        shutdown();
      }))
    diag() << *err;
}

void Looper::run() {
  // Signals first: a SIGTERM that comes before the signalfd would kill the
  // service with its socket file left behind.
  watchSignals();
  if (!transport_ && !inProcess_) {
    diag() << "no bus joined";
    exitStatus_ = 2;
    return;
  }
  ThinRunner::run();
  // Only a transport is drained; an in-process service has nothing to drain.
  if (transport_) drainForStop(*this, *transport_);
}

}  // namespace mbus
