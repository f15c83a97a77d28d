/*
 * Serves bus commands that arrive over NATS. NatsServerCore subscribes to the shared queue subject
 * and to the instance's own subject, and pulls messages whenever the link reports input. It
 * decodes each one and hands it to the Looper with a Route that publishes the reply on the
 * request's reply subject. Routes stay in the core's open_ set until answered, which lets stop
 * answer whatever is left before it closes the link.
 */
#include "transport/nats_server.hpp"

#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <iostream>
#include <unordered_set>
#include <vector>

#include "mbus/codec.hpp"
#include "mbus/errors.hpp"
#include "transport/frame.hpp"
#include "transport/nats_link.hpp"
#include "mbus/reserved.hpp"

namespace mbus {

namespace {
// How long a stopping service lets the requests it holds finish.
constexpr int kStopGraceMs = 5000;
// How long it then tries to push out what it has to send.
constexpr int kStopFlushMs = 2000;
}  // namespace

// Routes and link hooks reach it only through weak pointers, so a shared_ptr must own it before
// start runs, as open does with make_shared.
class NatsServerCore : public std::enable_shared_from_this<NatsServerCore> {
 public:
  class Route;

  NatsServerCore(Looper& looper, std::string name) : looper_(looper), name_(std::move(name)) {}
  ~NatsServerCore() {
    for (natsSubscription* sub : subs_) natsSubscription_Destroy(sub);
  }

  bool start(const NatsUrl& url, std::string& error);
  void stop();
  void publish(const std::string& subject, const message& reply);

 private:
  friend class Route;
  void takeMessages();
  void handle(natsMsg* m);
  bool draining() const;

  Looper& looper_;
  std::string name_;
  std::shared_ptr<NatsLink> link_;
  std::vector<natsSubscription*> subs_;
  // Raw pointers: each Route inserts itself when built and erases itself when it answers or is
  // destroyed.
  std::unordered_set<Route*> open_;  // routes of requests not answered yet
  // One buffer for every publish, cleared before each encoding.
  std::string out_;
  bool stopping_ = false;
};

// The way back to one request's sender: its reply subject. A route answers
// once; a second reply is dropped.
class NatsServerCore::Route : public ReplyRoute {
 public:
  Route(std::weak_ptr<NatsServerCore> core, std::string subject)
      : core_(std::move(core)), subject_(std::move(subject)) {
    if (auto c = core_.lock()) c->open_.insert(this);
  }
  ~Route() override { forget(); }

  // Does nothing once answered or once the core is gone. The request's U32 sequence field is
  // copied into the reply; stop passes an empty request, so its "service stopping" replies carry
  // no sequence.
  void deliver(const message& request, message&& reply) override {
    auto c = core_.lock();
    if (!c || answered_) return;
    answered_ = true;
    forget();
    if (const Field* seq = request.find(FLD_SEQ); seq && seq->type == FieldType::U32)
      reply.insert<u32_id>(FLD_SEQ, seq->num);
    c->publish(subject_, reply);
  }
  uint32_t permissions() const override { return ALL_PERMISSIONS; }

 private:
  void forget() {
    if (auto c = core_.lock()) c->open_.erase(this);
  }

  std::weak_ptr<NatsServerCore> core_;
  std::string subject_;
  bool answered_ = false;
};

// Connects the link, then makes synchronous subscriptions, so messages are pulled by takeMessages
// on each input event. A connection closed for good sets exit status 2 and shuts the looper down.
// If the second subscription fails, the first stays in subs_ and the destructor frees it.
bool NatsServerCore::start(const NatsUrl& url, std::string& error) {
  std::weak_ptr<NatsServerCore> weak = weak_from_this();
  NatsLink::Hooks hooks;
  hooks.onInput = [weak] {
    if (auto c = weak.lock()) c->takeMessages();
  };
  hooks.onDisconnected = [shown = url.shown](const std::string& why) {
    std::cout << "nats: disconnected from " << shown << ": " << why << ", reconnecting"
              << std::endl;
  };
  hooks.onReconnected = [shown = url.shown] {
    std::cout << "nats: reconnected to " << shown << std::endl;
  };
  hooks.onClosed = [this](const std::string& why) {
    std::cout << "nats: connection closed for good: " << why << std::endl;
    looper_.setExitStatus(2);
    looper_.shutdown();
  };
  hooks.onError = [](const std::string& what) { std::cout << "nats: " << what << std::endl; };
  link_ = NatsLink::connect(looper_, url, "sonded " + name_, std::move(hooks), error);
  if (!link_) return false;
  const std::string own = std::string(kNatsCommandSubject) + "." + name_;
  natsSubscription* shared = nullptr;
  natsSubscription* mine = nullptr;
  natsStatus s = natsConnection_QueueSubscribeSync(&shared, link_->conn(), kNatsCommandSubject,
                                                   kNatsQueueGroup);
  if (s == NATS_OK) subs_.push_back(shared);
  if (s == NATS_OK) s = natsConnection_SubscribeSync(&mine, link_->conn(), own.c_str());
  if (s == NATS_OK) subs_.push_back(mine);
  if (s != NATS_OK) {
    error = "subscribe: " + std::string(natsStatus_GetText(s));
    return false;
  }
  // Bursts of thousands of commands wait in libnats until the loop takes
  // them; its default caps would drop some.
  for (natsSubscription* sub : subs_) natsSubscription_SetPendingLimits(sub, -1, -1);
  return true;
}

// Each subscription is read with a zero timeout until it has no message left, and a slow-consumer
// status does not end the reading. The queue subject is read before the instance subject.
void NatsServerCore::takeMessages() {
  // Messages are freed together after the batch: each free wakes a libnats
  // thread.
  std::vector<natsMsg*> batch;
  for (natsSubscription* sub : subs_) {
    for (;;) {
      natsMsg* m = nullptr;
      const natsStatus s = natsSubscription_NextMsg(&m, sub, 0);
      if (s == NATS_OK) {
        batch.push_back(m);
        continue;
      }
      if (s == NATS_SLOW_CONSUMER) continue;
      break;
    }
  }
  for (natsMsg* m : batch) handle(m);
  for (natsMsg* m : batch) natsMsg_Destroy(m);
}

void NatsServerCore::handle(natsMsg* m) {
  const char* replyTo = natsMsg_GetReply(m);
  // Without a reply subject nothing can be answered: bad messages are only logged, and only
  // one-way commands are dispatched.
  const bool canAnswer = replyTo && *replyTo;
  const auto* data = reinterpret_cast<const uint8_t*>(natsMsg_GetData(m));
  const size_t size = size_t(natsMsg_GetDataLength(m));
  message msg;
  std::optional<std::string> error;
  if (size > kMaxFrame)
    error = "message of " + std::to_string(size) + " bytes exceeds " + std::to_string(kMaxFrame);
  else
    error = decodeMessage(data, size, msg);
  if (!error && !msg.has(FLD_CMD)) error = "missing command field";
  if (error) {
    if (!canAnswer) {
      std::cout << "nats: bad message on " << natsMsg_GetSubject(m) << ": " << *error << std::endl;
      return;
    }
    message reply = errorMsg(ERR_BAD_MESSAGE, "bad message: " + *error);
    // A payload within the frame limit that failed to decode may still give up its sequence from
    // the raw bytes, so the error reply can carry it; oversized payloads are not scanned.
    if (size <= kMaxFrame) {
      if (auto seq = findSequence(std::string_view(reinterpret_cast<const char*>(data), size)))
        reply.insert<u32_id>(FLD_SEQ, *seq);
    }
    publish(replyTo, reply);
    return;
  }
  if (!canAnswer) {
    const uint32_t cmd = msg.get<u32_id>(FLD_CMD);
    if (isOneWayCommand(cmd)) {
      looper_.dispatchMessage(msg);
    } else {
      std::cout << "nats: command " << cmd << " on " << natsMsg_GetSubject(m)
                << " has no reply subject, dropped" << std::endl;
    }
    return;
  }
  // The Route enters open_ as it is built and stays there until a reply is delivered or the Route
  // is destroyed.
  msg.setRoute(std::make_shared<Route>(weak_from_this(), replyTo));
  looper_.dispatchMessage(msg);
}

void NatsServerCore::publish(const std::string& subject, const message& reply) {
  // Failures are only logged, and the route has already left open_ by then.
  out_.clear();
  encodeMessage(reply, out_);
  // While the connection is down libnats keeps this for the new one.
  const natsStatus s =
      natsConnection_Publish(link_->conn(), subject.c_str(), out_.data(), int(out_.size()));
  if (s != NATS_OK)
    std::cout << "nats: reply to " << subject << " dropped: " << natsStatus_GetText(s) << std::endl;
}

// Takes NATS_ILLEGAL_STATE from a valid subscription's drain completion status as a drain still
// running.
bool NatsServerCore::draining() const {
  for (natsSubscription* sub : subs_)
    if (natsSubscription_IsValid(sub) &&
        natsSubscription_DrainCompletionStatus(sub) == NATS_ILLEGAL_STATE)
      return true;
  return false;
}

void NatsServerCore::stop() {
  // Runs once, and never when start failed to connect a link.
  if (stopping_ || !link_) return;
  stopping_ = true;
  // Draining takes the subscriptions off the server but still hands over
  // the commands already on their way to us.
  for (natsSubscription* sub : subs_)
    if (natsSubscription_Drain(sub) != NATS_OK) natsSubscription_Unsubscribe(sub);
  // Loop passes of 20 ms run until no request is open and, while connected, no drain is running,
  // or until 5 s have passed.
  const uint64_t deadline = ThinRunner::monotonicMs() + kStopGraceMs;
  // With the server gone no drain can complete: only the requests matter.
  while ((!open_.empty() || (link_->connected() && draining())) &&
         ThinRunner::monotonicMs() < deadline)
    looper_.runOnce(20);
  if (!open_.empty()) {
    std::cout << "nats: stopping with " << open_.size() << " requests unfinished" << std::endl;
    // Each answer removes its route from open_.
    std::vector<Route*> left(open_.begin(), open_.end());
    for (Route* r : left) r->deliver(message(), errorMsg(ERR_SERVICE_STOPPING, "service stopping"));
  }
  link_->close(kStopFlushMs);
  if (link_->buffered() > 0)
    std::cout << "nats: " << link_->buffered() << " bytes of replies not sent" << std::endl;
}

NatsServer::NatsServer(std::shared_ptr<NatsServerCore> core) : core_(std::move(core)) {}

NatsServer::~NatsServer() = default;

// Rejects instance=, and any name that is not one subject token, such as "a.b" or "", because it
// becomes the last token of sonde.cmd.<name>.
std::unique_ptr<NatsServer> NatsServer::open(Looper& looper, const std::string& url,
                                             const std::string& name, std::string& error) {
  NatsUrl parsed;
  if (!parseNatsUrl(url, parsed, error)) return nullptr;
  if (!parsed.instance.empty()) {
    error = "instance= addresses a service from a client; name this one with SONDE_NAME";
    return nullptr;
  }
  if (!isSubjectToken(name)) {
    error = "instance name '" + name + "' (SONDE_NAME or host name) is not a single subject token";
    return nullptr;
  }
  auto core = std::make_shared<NatsServerCore>(looper, name);
  std::string why;
  if (!core->start(parsed, why)) {
    error = why;
    return nullptr;
  }
  std::cout << "nats: serving sonde.cmd and sonde.cmd." << name << " on " << parsed.shown
            << std::endl;
  return std::unique_ptr<NatsServer>(new NatsServer(std::move(core)));
}

// Forwards to stop, which ignores every call after the first.
void NatsServer::close() {
  core_->stop();
}

// Tries a non-empty SONDE_NAME, then the host name, then "sonded". The zeroed buffer and the size
// - 1 limit keep the host name terminated.
std::string configuredInstanceName() {
  if (const char* n = getenv("SONDE_NAME"); n && *n) return n;
  char host[HOST_NAME_MAX + 1] = {};
  if (gethostname(host, sizeof host - 1) == 0 && *host) return host;
  return "sonded";
}

}  // namespace mbus
