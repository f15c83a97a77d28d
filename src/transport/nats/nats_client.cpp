/*
 * Sends commands over a NATS bus and matches each reply to its caller by the sequence number at
 * the end of a private wildcard inbox subject. connect builds the link and the inbox subscription;
 * send encodes a request, records a Waiting entry keyed by its number with a deadline timer, then
 * publishes it or holds it while the connection is down. Connection events (onLost, onBack,
 * onError) and inbox deliveries (takeReply, noResponders) settle entries through fail or answer on
 * the loop thread. Loops over several requests stop as soon as a callback reports that it
 * destroyed the client. Failures found inside send go through laterAnswers_ and answerSoon_, so
 * onReply never runs inside send.
 */
#include "transport/nats/nats_client.hpp"

#include <sys/random.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "mbus/codec.hpp"
#include "mbus/diagnostics.hpp"
#include "mbus/errors.hpp"
#include "mbus/reserved.hpp"
#include "transport/nats/nats_link.hpp"
#include "transport/nats/nats_reply_feed.hpp"
#include "transport/nats/nats_server.hpp"

namespace transport {

namespace {
// A request that is sent and never answered (the service died, or the
// reply was lost) is reported past its own timeout and this grace.
constexpr uint32_t kReplyGraceMs = 5000;
// How long a command nobody listens for is sent again: covers services
// subscribing again after a broker restart (their retries wait up to 2.5 s).
constexpr uint64_t kUnheardRetryMs = 5000;
// Resend waits double from 100 ms and are capped at 500 ms: retries 0, 1, 2, 3 give 100, 200, 400,
// then 500.
constexpr uint32_t kFirstResendMs = 100, kMaxResendMs = 500;
constexpr const char* kDefaultInbox = "_INBOX";

// The inbox's own name, after the prefix: 128 random bits, so that no other
// user of the broker can guess where our replies go and answer there.
bool randomToken(std::string& out) {
  // A short or failed getrandom counts as failure; 16 bytes become 32 hex digits, high nibble
  // first, so byte 0xa7 writes "a7".
  unsigned char bytes[16];
  if (getrandom(bytes, sizeof bytes, 0) != ssize_t(sizeof bytes)) return false;
  static const char hex[] = "0123456789abcdef";
  out.clear();
  for (unsigned char b : bytes) {
    out += hex[b >> 4];
    out += hex[b & 15];
  }
  return true;
}
}  // namespace

NatsClient::NatsClient(mbus::ThinRunner& loop, const ClientOptions& options)
    : options_(options), loop_(&loop) {
  answerSoon_.setFunction([this] { runLaterAnswers(); });
}

std::unique_ptr<NatsClient> NatsClient::connect(mbus::ThinRunner& loop, const std::string& url,
                                                std::string& error, const ClientOptions& options) {
  NatsUrl parsed;
  if (!parseNatsUrl(url, parsed, error)) return nullptr;
  // The environment variable is used only when the URL named no inbox, and is checked for
  // wildcards the same way.
  if (const char* env = getenv("SONDE_NATS_INBOX"); parsed.inbox.empty() && env && *env) {
    parsed.inbox = env;
    if (!isInboxPrefix(parsed.inbox)) {
      error = "SONDE_NATS_INBOX '" + parsed.inbox + "' is not a subject without wildcards";
      return nullptr;
    }
  }
  if (parsed.inbox.empty()) parsed.inbox = kDefaultInbox;
  std::string token;
  if (!randomToken(token)) {
    error = mbus::sysctlErrorStr("getrandom", errno);
    return nullptr;
  }
  std::unique_ptr<NatsClient> client(new NatsClient(loop, options));
  client->userInbox_ = parsed.inbox;
  // With the default prefix, request 7's replies go to "_INBOX.<token>.7".
  client->inboxPrefix_ = parsed.inbox + "." + token + ".";
  NatsClient* self = client.get();
  client->subject_ = parsed.instance.empty()
                         ? std::string(kNatsCommandSubject)
                         : std::string(kNatsCommandSubject) + "." + parsed.instance;
  NatsLink::Hooks hooks;
  // A disconnect and a close both end up in onLost.
  hooks.onDisconnected = [self](const std::string& why) { self->onLost(why); };
  hooks.onReconnected = [self] { self->onBack(); };
  hooks.onClosed = [self](const std::string& why) { self->onLost(why); };
  hooks.onError = [self](natsStatus, const std::string& what) { self->onError(what); };
  std::string why;
  client->link_ = NatsLink::connect(loop, parsed, "sonde", std::move(hooks), why, true);
  if (!client->link_) {
    error = why;
    return nullptr;
  }
  const std::string wildcard = client->inboxPrefix_ + "*";
  // The feed gets the anchor's watch, so deliveries after the client is gone find nothing to call.
  void* replies =
      ReplyFeed::make(loop, client->anchor_.watch(), [self](natsMsg* m) { self->takeReply(m); });
  natsStatus s = natsConnection_Subscribe(&client->inbox_, client->link_->conn(), wildcard.c_str(),
                                          onInboxMsg, replies);
  // libnats never took the closure, so it is released here; inbox_ is nulled so the destructor
  // does not destroy it.
  if (s != NATS_OK) {
    // No subscription, no delivery.
    client->inbox_ = nullptr;
    ReplyFeed::release(replies);
  } else {
    // Freed by the completion report. Should it not be set (a subscription
    // closed already), the closure is left to leak: the delivery thread
    // may still hold it.
    s = natsSubscription_SetOnCompleteCB(client->inbox_, onInboxComplete, replies);
  }
  // Limits of -1 leave the inbox's pending queue unbounded.
  if (s == NATS_OK) s = natsSubscription_SetPendingLimits(client->inbox_, -1, -1);
  // Returning null destroys the half-built client, whose destructor removes the subscription and
  // closes the link.
  if (s != NATS_OK) {
    error = std::string("inbox: ") + natsStatus_GetText(s);
    return nullptr;
  }
  return client;
}

// The subscription goes before the link is closed.
NatsClient::~NatsClient() {
  // Replies still coming find no client: the feed watches the anchor.
  if (inbox_) natsSubscription_Destroy(inbox_);
  if (link_) link_->close();
}

bool NatsClient::flushed() const {
  // Output buffered while the connection is lost counts as flushed: it cannot leave until a
  // reconnect.
  return !link_ || link_->buffered() == 0 || !lost_.empty();
}

void NatsClient::send(mbus::message msg, ReplyFn onReply) {
  const bool up = lost_.empty() && link_->connected();
  out_.clear();
  mbus::encodeMessage(msg, out_);
  // A one-way command is published once, never held or resent; a failure is only logged.
  if (!onReply) {
    const natsStatus s =
        up ? natsConnection_Publish(link_->conn(), subject_.c_str(), out_.data(), int(out_.size()))
           : NATS_CONNECTION_DISCONNECTED;
    if (s != NATS_OK)
      mbus::diag() << "command not sent: " << (up ? natsStatus_GetText(s) : "bus connection lost");
    return;
  }
  // Once the server refused us, every request is answered ERR_DENIED on a later pass, never sent.
  if (!refused_.empty())
    return answerLater(std::move(onReply), mbus::errorMsg(mbus::ERR_DENIED, refused_));
  const uint64_t seq = nextSeq_++;
  // For example a 10000 ms time limit gives a 15000 ms deadline.
  const uint32_t limitMs = options_.timeLimitMs + kReplyGraceMs;
  Waiting& w = waiting_[seq];
  w.fn = std::move(onReply);
  w.deadline = mbus::Timer(*loop_, mbus::timerUnitsFor(limitMs), [this, seq] { expire(seq); });
  // The body is copied because out_ is reused by the next send; resends publish this copy.
  w.body = out_;
  // Held requests keep their deadline; onBack publishes them in this order.
  if (!up) return heldOrder_.push_back(seq);
  // failLater, not fail: the callback must not run inside send.
  if (const natsStatus s = publish(seq); s != NATS_OK)
    failLater(seq, std::string("bus: publish: ") + natsStatus_GetText(s), ERR_BUS_LOST);
}

natsStatus NatsClient::publish(uint64_t seq) {
  auto it = waiting_.find(seq);
  // The entry may have been answered or failed before its retry ran; that counts as success.
  if (it == waiting_.end()) return NATS_OK;
  Waiting& w = it->second;
  const std::string replyTo = inboxPrefix_ + std::to_string(seq);
  w.published = true;
  return natsConnection_PublishRequest(link_->conn(), subject_.c_str(), replyTo.c_str(),
                                       w.body.data(), int(w.body.size()));
}

bool NatsClient::resend(uint64_t seq) {
  // While down, the request goes back on the held list instead of being published.
  if (!lost_.empty() || !link_->connected()) {
    heldOrder_.push_back(seq);
    return true;
  }
  const natsStatus s = publish(seq);
  return s == NATS_OK || fail(seq, std::string("bus: publish: ") + natsStatus_GetText(s));
}

bool NatsClient::answer(ReplyFn& fn, mbus::message&& reply) {
  // The watch is taken before the call; expiry afterwards means fn destroyed the client.
  const std::weak_ptr<void> alive = anchor_.watch();
  fn(std::move(reply));
  return !alive.expired();
}

bool NatsClient::fail(uint64_t seq, const std::string& why, uint32_t code) {
  auto it = waiting_.find(seq);
  if (it == waiting_.end()) return true;
  // The callable is moved out first so it outlives the erased entry.
  ReplyFn fn = std::move(it->second.fn);
  waiting_.erase(it);  // may destroy a running Timer: safe from its callable
  return answer(fn, mbus::errorMsg(code, why));
}

void NatsClient::failLater(uint64_t seq, const std::string& why, uint32_t code) {
  auto it = waiting_.find(seq);
  if (it == waiting_.end()) return;
  ReplyFn fn = std::move(it->second.fn);
  waiting_.erase(it);
  answerLater(std::move(fn), mbus::errorMsg(code, why));
}

void NatsClient::answerLater(ReplyFn fn, mbus::message reply) {
  laterAnswers_.emplace_back(std::move(fn), std::move(reply));
  answerSoon_.schedule(*loop_);
}

void NatsClient::runLaterAnswers() {
  // Answers queued by these callbacks wait for the next run; if one destroys the client, the rest
  // are dropped.
  auto due = std::move(laterAnswers_);
  laterAnswers_.clear();
  for (auto& [fn, reply] : due)
    if (!answer(fn, std::move(reply))) return;
}

// Failed oldest first, in send order; held requests are among them, so the held list is emptied.
void NatsClient::failAll(const std::string& why, uint32_t code) {
  std::vector<uint64_t> all;
  for (auto& [seq, w] : waiting_) all.push_back(seq);
  std::sort(all.begin(), all.end());
  heldOrder_.clear();
  for (uint64_t seq : all)
    if (!fail(seq, why, code)) return;
}

void NatsClient::onError(const std::string& what) {
  // The server's text says whether our inbox subscription or our command publishes were refused;
  // other errors are only logged.
  const bool inbox = what.find("Subscription to \"" + inboxPrefix_) != std::string::npos;
  const bool commands = what.find("Publish to \"" + subject_ + "\"") != std::string::npos;
  if (!inbox && !commands) {
    mbus::diag() << "nats: " << what;
    return;
  }
  // Said once, in every command's reply; the server's own text would show
  // the inbox's random part.
  if (!refused_.empty()) return;
  refused_ = inbox ? "bus: not permitted to read replies under " + userInbox_ +
                         ": give the inbox prefix this user may subscribe to (?inbox=PREFIX or "
                         "SONDE_NATS_INBOX)"
                   : "bus: not permitted to send commands on " + subject_;
  failAll(refused_, mbus::ERR_DENIED);
}

void NatsClient::onLost(const std::string& why) {
  // lost_ is set first so sends from the callbacks below are held; numbers are collected first
  // because fail erases entries.
  lost_ = why;
  // Requests already sent are reported now, not left to their deadlines:
  // their replies may never come. Held ones wait for the connection.
  std::vector<uint64_t> sent;
  for (auto& [seq, w] : waiting_)
    if (w.published) sent.push_back(seq);
  for (uint64_t seq : sent)
    if (!fail(seq, "bus connection lost: " + why)) return;
}

void NatsClient::onBack() {
  // lost_ is cleared so resend publishes; the list is moved out so anything requeued lands in a
  // fresh one.
  lost_.clear();
  auto held = std::move(heldOrder_);
  heldOrder_.clear();
  for (uint64_t seq : held)
    if (!resend(seq)) return;
}

void NatsClient::noResponders(uint64_t seq) {
  auto it = waiting_.find(seq);
  // An entry already waiting for its retry ignores further "no responders" replies.
  if (it == waiting_.end() || !it->second.published) return;
  Waiting& w = it->second;
  const uint64_t now = mbus::ThinRunner::monotonicMs();
  // The first one starts a 5 s window: resends at 100, 200, 400, 500, 500 ms and so on, then the
  // request fails.
  if (w.unheardSinceMs == 0) w.unheardSinceMs = now;
  if (now - w.unheardSinceMs >= kUnheardRetryMs) {
    fail(seq, "no service is listening on " + subject_);
    return;
  }
  // Nobody received it, so sending it again cannot run it twice.
  w.published = false;
  const uint32_t waitMs = std::min(kFirstResendMs << std::min(w.retries, 8u), kMaxResendMs);
  ++w.retries;
  // Assigning replaces any earlier retry timer.
  w.retry = mbus::Timer(*loop_, mbus::timerUnitsFor(waitMs), [this, seq] { resend(seq); });
}

void NatsClient::onInboxMsg(natsConnection*, natsSubscription*, natsMsg* m, void* closure) {
  ReplyFeed::push(closure, m);
}

void NatsClient::onInboxComplete(void* closure) {
  // The subscription's last callback.
  ReplyFeed::release(closure);
}

void NatsClient::takeReply(natsMsg* m) {
  const char* subject = natsMsg_GetSubject(m);
  uint64_t seq = 0;
  const size_t prefix = inboxPrefix_.size();
  const size_t len = strlen(subject);
  // The subject's suffix after the prefix must parse as a decimal number; a bare prefix or a
  // non-numeric suffix is ignored.
  if (len <= prefix || std::from_chars(subject + prefix, subject + len, seq).ec != std::errc())
    return;
  if (natsMsg_IsNoResponders(m)) return noResponders(seq);
  // A request answered from the wire is counted as a duplicate; one failed here earlier is
  // silently dropped below.
  if (seq < answered_.size() && answered_[seq]) {
    ++duplicates_;
    return;
  }
  auto it = waiting_.find(seq);
  if (it == waiting_.end()) return;  // late: failed here already
  // Grows by half again plus 64: seq 100 resizes to 214.
  if (seq >= answered_.size()) answered_.resize(seq + seq / 2 + 64);
  answered_[seq] = true;
  mbus::message reply;
  // An undecodable reply still answers the caller, with ERR_BAD_MESSAGE.
  if (auto err = mbus::decodeMessage(reinterpret_cast<const uint8_t*>(natsMsg_GetData(m)),
                                     size_t(natsMsg_GetDataLength(m)), reply))
    reply = mbus::errorMsg(mbus::ERR_BAD_MESSAGE, "undecodable reply: " + *err);
  ReplyFn fn = std::move(it->second.fn);
  waiting_.erase(it);
  answer(fn, std::move(reply));
}

void NatsClient::expire(uint64_t seq) {
  auto it = waiting_.find(seq);
  if (it == waiting_.end()) return;
  const Waiting& w = it->second;
  // Published and unanswered, never heard by a service, or held since the connection dropped: each
  // gets its own reason.
  fail(seq, w.published             ? std::string("no reply from the bus")
            : w.unheardSinceMs != 0 ? "no service is listening on " + subject_
                                    : "bus connection lost: " + lost_);
}

}  // namespace transport
