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
#include "mbus/stop_drain.hpp"
#include "mbus/timer.hpp"
#include "transport/inbound.hpp"
#include "transport/nats/nats_link.hpp"

namespace transport {

namespace {
// The subscriptions' drain: the broker hands over what it sent us before it
// took our UNSUB. Given as long as requests in flight may take to finish.
constexpr int kSubDrainMs = int(mbus::kStopGraceUnits * mbus::kTimerUnitMs);
// How long the broker may take to confirm the last replies, from the moment
// none can come any more.
constexpr uint64_t kConfirmMs = 3000;
// What the closed event may take past a drain that timed out.
constexpr uint64_t kClosedEventSlackMs = 500;
}  // namespace

class NatsServerCore {
 public:
  class Route;

  NatsServerCore(mbus::Looper& looper, std::string name)
      : looper_(looper), name_(std::move(name)) {}
  ~NatsServerCore();

  bool start(const NatsUrl& url, std::string& error);
  void stopTaking();
  bool settled() const { return stop_ > Stop::Taking || subsSettled(); }
  bool flushed() const { return stop_ == Stop::Done; }
  void close();
  bool publish(const std::string& subject, const mbus::message& reply);
  bool connected() const { return link_ && link_->connected(); }

 private:
  friend class Route;
  // The stop's steps, each taken on a loop pass (stepStop) once the one
  // before it is over.
  enum class Stop {
    Serving,
    Taking,      // subscriptions draining: commands on their way still come
    Answering,   // no command comes any more; requests still answer
    Confirming,  // every reply is out; waiting for the broker's word on them
    Done,        // confirmed, given up, or the connection is gone
  };

  void takeMessages();
  void handle(natsMsg* m);
  bool subsSettled() const;
  void stepStop();
  void startConfirm();
  void onClosed(const std::string& why);
  void onError(natsStatus status, const std::string& what);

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
  Stop stop_ = Stop::Serving;
  mbus::Timer stopStep_;
  uint64_t confirmByMs_ = 0;  // 0 until no reply can come any more
  bool drainFailed_ = false;
  bool confirmed_ = false;
  bool gone_ = false;            // the connection closed for good
  uint64_t stopReplyBytes_ = 0;  // replies published since the stop began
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
  hooks.onClosed = [this](const std::string& why) { onClosed(why); };
  hooks.onError = [this](natsStatus status, const std::string& what) { onError(status, what); };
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

void NatsServerCore::onClosed(const std::string& why) {
  gone_ = true;
  if (stop_ == Stop::Serving) {
    mbus::diag() << "nats: connection closed for good: " << why;
    looper_.fail("nats: connection closed for good: " + why);
    return;
  }
  // The drain's end, or a connection lost while stopping: nothing more can
  // be sent either way.
  confirmed_ = stop_ == Stop::Confirming && !drainFailed_;
  stop_ = Stop::Done;
  stopStep_.cancel();
}

void NatsServerCore::onError(natsStatus status, const std::string& what) {
  if (stop_ == Stop::Confirming) {
    // The drain could not confirm the replies (NATS_TIMEOUT): close() says
    // what that leaves unsent.
    drainFailed_ = true;
    return;
  }
  mbus::diag() << "nats: " << what;
  // A service that may not take commands, or may not log in any more,
  // serves nothing: it stops, so that the operator sees why and the
  // supervisor starts it again.
  if (status == NATS_NOT_PERMITTED && what.find("Subscription to") != std::string::npos)
    looper_.fail("nats: not permitted to take commands: " + what);
  else if (status == NATS_CONNECTION_AUTH_FAILED)
    looper_.fail("nats: the broker refused the credentials: " + what);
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

bool NatsServerCore::publish(const std::string& subject, const mbus::message& reply) {
  out_.clear();
  mbus::encodeMessage(reply, out_);
  // While the connection is down libnats keeps this for the new one.
  const natsStatus s =
      natsConnection_Publish(link_->conn(), subject.c_str(), out_.data(), int(out_.size()));
  if (s != NATS_OK) {
    mbus::diag() << "nats: reply to " << subject << " dropped: " << natsStatus_GetText(s);
    return false;
  }
  if (stop_ != Stop::Serving) stopReplyBytes_ += out_.size();
  return true;
}

bool NatsServerCore::subsSettled() const {
  // With the server gone no drain can complete: only the requests matter.
  if (!link_ || !link_->connected()) return true;
  for (natsSubscription* sub : subs_)
    if (natsSubscription_IsValid(sub) &&
        natsSubscription_DrainCompletionStatus(sub) == NATS_ILLEGAL_STATE)
      return false;
  return true;
}

void NatsServerCore::stopTaking() {
  if (stop_ != Stop::Serving || !link_) return;
  stop_ = Stop::Taking;
  // Draining takes the subscriptions off the server but still hands over
  // the commands already on their way to us.
  for (natsSubscription* sub : subs_)
    if (natsSubscription_DrainTimeout(sub, kSubDrainMs) != NATS_OK)
      natsSubscription_Unsubscribe(sub);
  stepStop();
}

void NatsServerCore::stepStop() {
  if (gone_) {
    // Nothing can be sent or confirmed any more.
    stop_ = Stop::Done;
    return;
  }
  if (stop_ == Stop::Taking && subsSettled()) {
    // A drained sync subscription stays registered until destroyed, and
    // the connection's drain would wait for it. Whatever it still holds
    // (a drain cut short by a disconnect) is taken first.
    takeMessages();
    for (natsSubscription* sub : subs_) natsSubscription_Destroy(sub);
    subs_.clear();
    stop_ = Stop::Answering;
  }
  const uint64_t now = mbus::ThinRunner::monotonicMs();
  if (stop_ == Stop::Answering && open_.empty()) {
    // No reply can come any more: from now on the broker has a bounded
    // time to confirm them (reconnecting first if it must).
    if (confirmByMs_ == 0) confirmByMs_ = now + kConfirmMs;
    if (link_->connected()) startConfirm();
  }
  const uint64_t limit =
      confirmByMs_ + (stop_ == Stop::Confirming ? kClosedEventSlackMs : uint64_t{0});
  if (stop_ != Stop::Done && confirmByMs_ != 0 && now >= limit) stop_ = Stop::Done;
  if (stop_ != Stop::Done) stopStep_ = mbus::Timer(looper_, 1, [this] { stepStop(); });
}

void NatsServerCore::startConfirm() {
  // The drain sends a PING behind every reply and closes once its PONG is
  // back: the broker has then read them all, and the connection ends with
  // nothing unread on either side.
  const uint64_t left = confirmByMs_ - std::min(confirmByMs_, mbus::ThinRunner::monotonicMs());
  // Refused only in the moment the connection drops: tried again on the
  // next step, until the broker is back or the time is up.
  std::string why;
  if (link_->drain(int(std::max<uint64_t>(left, 1)), why)) stop_ = Stop::Confirming;
}

void NatsServerCore::close() {
  if (!link_ || closed_) return;
  closed_ = true;
  stopTaking();
  stopStep_.cancel();
  if (!open_.empty()) {
    mbus::diag() << "nats: stopping with " << open_.size() << " requests unfinished";
    // Each answer removes its route from open_.
    std::vector<Route*> left(open_.begin(), open_.end());
    for (Route* r : left) {
      // By the loop's one way out, as every reply; the route is reached, not
      // owned, for that one call.
      mbus::message request;
      request.setRoute(std::shared_ptr<mbus::ReplyRoute>(std::shared_ptr<mbus::ReplyRoute>(), r));
      looper_.replyMessage(request, mbus::errorMsg(mbus::ERR_SERVICE_STOPPING, "service stopping"));
    }
  }
  if (!confirmed_ && stopReplyBytes_ > 0)
    mbus::diag() << "nats: stopping without the broker's confirmation: " << stopReplyBytes_
                 << " bytes of replies may not have been sent";
  link_->close();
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

bool NatsServer::flushed() const {
  return core_->flushed();
}

void NatsServer::close() {
  core_->close();
}

}  // namespace transport
