#include "transport/nats/nats_server.hpp"

#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "mbus/codec.hpp"
#include "mbus/diagnostics.hpp"
#include "mbus/errors.hpp"
#include "mbus/reserved.hpp"
#include "transport/inbound.hpp"
#include "transport/nats/nats_link.hpp"

namespace transport {

namespace {
// How long the last flush of the replies may take (the requests had their
// time in the Looper's drain).
constexpr int kStopFlushMs = 2000;
}  // namespace

class NatsServerCore {
 public:
  class Route;

  NatsServerCore(mbus::Looper& looper, std::string name)
      : looper_(looper), name_(std::move(name)) {}
  ~NatsServerCore();

  bool start(const NatsUrl& url, std::string& error);
  void stopTaking();
  bool settled() const;
  void stop();
  void publish(const std::string& subject, const mbus::message& reply);
  bool connected() const { return link_ && link_->connected(); }

 private:
  friend class Route;
  void takeMessages();
  void handle(natsMsg* m);
  bool draining() const;

  mbus::Looper& looper_;
  std::string name_;
  std::unique_ptr<NatsLink> link_;
  std::vector<natsSubscription*> subs_;
  std::unordered_set<Route*> open_;  // routes of requests not answered yet
  std::string out_;
  // A sender is its reply subject's inbox (all but the last token): the
  // requests of one client share one part of the room.
  std::shared_ptr<mbus::SenderShare> shareOf(std::string_view replyTo);
  std::unordered_map<std::string, std::weak_ptr<mbus::SenderShare>> shares_;
  size_t sweepAt_ = 1024;  // shares_ drops senders gone past this size
  bool stopping_ = false;
  bool closed_ = false;
};

// The way back to one request's sender: its reply subject. A route answers
// once; a second reply is dropped. The core knows every route not answered
// yet and cuts their way back when it goes: their replies are dropped.
class NatsServerCore::Route : public mbus::ReplyRoute {
 public:
  Route(NatsServerCore& core, std::string subject) : core_(&core), subject_(std::move(subject)) {
    core_->open_.insert(this);
  }
  ~Route() override { forget(); }

  void deliver(const mbus::message&, mbus::message&& reply) override {
    if (!core_) return;
    NatsServerCore* core = core_;
    forget();
    core->publish(subject_, reply);
  }
  uint32_t permissions() const override { return mbus::ALL_PERMISSIONS; }
  // The core is gone, or this route answered.
  void forget() {
    if (core_) core_->open_.erase(this);
    core_ = nullptr;
  }

 private:
  NatsServerCore* core_;
  std::string subject_;
};

NatsServerCore::~NatsServerCore() {
  std::vector<Route*> left(open_.begin(), open_.end());
  for (Route* r : left) r->forget();
  for (natsSubscription* sub : subs_) natsSubscription_Destroy(sub);
}

bool NatsServerCore::start(const NatsUrl& url, std::string& error) {
  // The hooks run only while the link, which this core owns, exists.
  NatsLink::Hooks hooks;
  hooks.onInput = [this] { takeMessages(); };
  hooks.onDisconnected = [shown = url.shown](const std::string& why) {
    mbus::diag() << "nats: disconnected from " << shown << ": " << why << ", reconnecting";
  };
  hooks.onReconnected = [shown = url.shown] { mbus::diag() << "nats: reconnected to " << shown; };
  hooks.onClosed = [this](const std::string& why) {
    mbus::diag() << "nats: connection closed for good: " << why;
    looper_.setExitStatus(2);
    looper_.shutdown();
  };
  hooks.onError = [](const std::string& what) { mbus::diag() << "nats: " << what; };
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
  std::shared_ptr<Route> route;
  if (replyTo && *replyTo) route = std::make_shared<Route>(*this, replyTo);
  const std::string_view body(natsMsg_GetData(m), size_t(natsMsg_GetDataLength(m)));
  std::shared_ptr<mbus::SenderShare> share = route ? shareOf(replyTo) : nullptr;
  receiveMessage(looper_, body,
                 Sender{std::move(route), false, "nats", natsMsg_GetSubject(m), std::move(share)});
}

std::shared_ptr<mbus::SenderShare> NatsServerCore::shareOf(std::string_view replyTo) {
  const size_t dot = replyTo.rfind('.');
  std::weak_ptr<mbus::SenderShare>& slot =
      shares_[std::string(dot == std::string_view::npos ? replyTo : replyTo.substr(0, dot))];
  std::shared_ptr<mbus::SenderShare> share = slot.lock();
  if (!share) slot = share = std::make_shared<mbus::SenderShare>();
  if (shares_.size() >= sweepAt_) {
    std::erase_if(shares_, [](const auto& e) { return e.second.expired(); });
    sweepAt_ = std::max<size_t>(1024, 2 * shares_.size());
  }
  return share;
}

void NatsServerCore::publish(const std::string& subject, const mbus::message& reply) {
  out_.clear();
  mbus::encodeMessage(reply, out_);
  // While the connection is down libnats keeps this for the new one.
  const natsStatus s =
      natsConnection_Publish(link_->conn(), subject.c_str(), out_.data(), int(out_.size()));
  if (s != NATS_OK)
    mbus::diag() << "nats: reply to " << subject << " dropped: " << natsStatus_GetText(s);
}

bool NatsServerCore::draining() const {
  for (natsSubscription* sub : subs_)
    if (natsSubscription_IsValid(sub) &&
        natsSubscription_DrainCompletionStatus(sub) == NATS_ILLEGAL_STATE)
      return true;
  return false;
}

void NatsServerCore::stopTaking() {
  if (stopping_ || !link_) return;
  stopping_ = true;
  // Draining takes the subscriptions off the server but still hands over
  // the commands already on their way to us.
  for (natsSubscription* sub : subs_)
    if (natsSubscription_Drain(sub) != NATS_OK) natsSubscription_Unsubscribe(sub);
}

bool NatsServerCore::settled() const {
  // With the server gone no drain can complete: only the requests matter.
  return !link_ || !link_->connected() || !draining();
}

void NatsServerCore::stop() {
  if (!link_ || closed_) return;
  closed_ = true;
  stopTaking();
  if (!open_.empty()) {
    mbus::diag() << "nats: stopping with " << open_.size() << " requests unfinished";
    // Each answer removes its route from open_.
    std::vector<Route*> left(open_.begin(), open_.end());
    for (Route* r : left)
      r->deliver(mbus::message(), mbus::errorMsg(mbus::ERR_SERVICE_STOPPING, "service stopping"));
  }
  link_->close(kStopFlushMs);
  if (link_->buffered() > 0)
    mbus::diag() << "nats: " << link_->buffered() << " bytes of replies not sent";
}

NatsServer::NatsServer(std::unique_ptr<NatsServerCore> core) : core_(std::move(core)) {}

NatsServer::~NatsServer() = default;

bool NatsServer::connected() const {
  return core_->connected();
}

std::unique_ptr<NatsServer> NatsServer::open(mbus::Looper& looper, const std::string& url,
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
  auto core = std::make_unique<NatsServerCore>(looper, name);
  std::string why;
  if (!core->start(parsed, why)) {
    error = why;
    return nullptr;
  }
  mbus::diag() << "nats: serving sonde.cmd and sonde.cmd." << name << " on " << parsed.shown;
  return std::unique_ptr<NatsServer>(new NatsServer(std::move(core)));
}

void NatsServer::stopTaking() {
  core_->stopTaking();
}

bool NatsServer::settled() const {
  return core_->settled();
}

void NatsServer::close() {
  core_->stop();
}

std::string configuredInstanceName() {
  if (const char* n = getenv("SONDE_NAME"); n && *n) return n;
  char host[HOST_NAME_MAX + 1] = {};
  if (gethostname(host, sizeof host - 1) == 0 && *host) return host;
  return "sonded";
}

}  // namespace transport
