#include "mbus/looper.hpp"

#include <signal.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cstdlib>
#include <iostream>
#include <unordered_set>

#include "mbus/errors.hpp"
#include "mbus/reserved.hpp"
#include "transport/nats_url.hpp"
#include "transport/transport.hpp"

namespace mbus {

namespace {
Looper* currentLooper = nullptr;

std::unordered_set<uint32_t>& oneWayCommands() {
  static std::unordered_set<uint32_t> commands;
  return commands;
}
}  // namespace

Looper* getLooper() {
  return currentLooper;
}

void declareOneWayCommand(uint32_t cmd) {
  oneWayCommands().insert(cmd);
}
bool isOneWayCommand(uint32_t cmd) {
  return oneWayCommands().count(cmd) != 0;
}

bool policies::is_allowed(const message& msg) const {
  auto it = required_.find(msg.get<u32_id>(FLD_CMD));
  if (it == required_.end()) return true;
  const uint32_t granted = msg.route() ? msg.route()->permissions() : ALL_PERMISSIONS;
  return (it->second & ~granted) == 0;
}

void Handler::handleCmd(const message& msg, unsigned) {
  replyMessage(msg, errorMsg(ERR_UNKNOWN_COMMAND, "unknown command"));
}

void Handler::replyMessage(const message& request, message reply) {
  const auto& route = request.route();
  if (!route) return;
  if (!reply.has(FLD_STATUS)) reply.insert<u32_id>(FLD_STATUS, STATUS_OK);
  // The sender tells its replies apart by it, whatever the transport.
  if (const Field* seq = request.find(FLD_SEQ); seq && seq->type == FieldType::U32)
    reply.insert<u32_id>(FLD_SEQ, seq->num);
  route->deliver(request, std::move(reply));
}

Looper::Looper(unsigned, unsigned, unsigned, unsigned, unsigned, unsigned, unsigned, unsigned,
               unsigned, unsigned, unsigned, unsigned, unsigned) {
  currentLooper = this;
  // Writes to a vanished peer must fail with EPIPE, not end the process.
  signal(SIGPIPE, SIG_IGN);
}

Looper::~Looper() {
  transport_.reset();
  if (signalFd_ >= 0) {
    removeSocket(signalFd_);
    close(signalFd_);
  }
  if (currentLooper == this) currentLooper = nullptr;
}

void Looper::dispatchMessage(const message& msg) {
  if (!policies_.is_allowed(msg)) {
    replyMessage(msg, errorMsg(ERR_DENIED, "permission denied"));
    return;
  }
  handleCmd(msg, 0);
}

bool Looper::joinBus(const std::string& url, std::string& error) {
  transport_ = openServerTransport(*this, url, error);
  return transport_ != nullptr;
}

void Looper::watchSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  sigprocmask(SIG_BLOCK, &set, nullptr);
  signalFd_ = signalfd(-1, &set, SFD_NONBLOCK | SFD_CLOEXEC);
  addSocket(signalFd_, EV_READ, [this](int fd, unsigned) {
    signalfd_siginfo info;
    while (read(fd, &info, sizeof info) == sizeof info) {
    }
    shutdown();
  });
}

void Looper::run() {
  // Signals first: once the socket exists a client may stop the service at
  // once, and a SIGTERM before the signalfd would kill it with the socket
  // file left behind. A transport may also start threads (libnats does),
  // which must not leave SIGTERM unblocked.
  if (signalFd_ < 0) watchSignals();
  if (!transport_ && !inProcess_) {
    const std::string url = configuredBusUrl();
    std::string error;
    if (!joinBus(url, error)) {
      std::cerr << "sonded: cannot join bus " << withoutPassword(url) << ": " << error << std::endl;
      exitStatus_ = 2;
      return;
    }
  }
  ThinRunner::run();
  if (transport_) transport_->close();
}

std::string defaultBusUrl() {
  if (const char* dir = getenv("XDG_RUNTIME_DIR"); dir && *dir)
    return std::string("unix:") + dir + "/sonde.sock";
  return "unix:/tmp/sonde-" + std::to_string(getuid()) + ".sock";
}

std::string configuredBusUrl() {
  const char* bus = getenv("SONDE_BUS");
  return bus && *bus ? bus : defaultBusUrl();
}

}  // namespace mbus
