/*
 * Sends encoded commands over a NATS link and matches each reply to its callback by a sequence
 * number carried in the reply subject. connect builds the command subject, opens the link with
 * hooks that route incoming input, connection loss and reconnection back into this object, and
 * subscribes one wildcard inbox. send publishes a message without a callback at once; a message
 * with a callback is entered in waiting_ with a deadline timer and is published now or held until
 * onBack. A waiting request ends when the first of these removes it from waiting_: its reply, a
 * failed publish, connection loss after publishing, or expiry.
 */
#include "mbus/nats_client.hpp"

#include <charconv>
#include <cstring>
#include <iostream>
#include <vector>

#include "mbus/codec.hpp"
#include "mbus/errors.hpp"
#include "mbus/nats_link.hpp"
#include "mbus/nats_server.hpp"
#include "mbus/reserved.hpp"

namespace mbus {

namespace {
// Passed to the link's close in the destructor, so pending output gets up to 2000 ms to flush.
constexpr int kCloseFlushMs = 2000;
// NATS drops a request no service is subscribed for (none started yet, or
// all still resubscribing after a broker restart): past the request's own
// timeout and this grace, it is reported instead of waited for forever.
constexpr uint32_t kReplyGraceMs = 5000;
// Used when a request carries no time limit; with the grace added, such a request is waited for
// 15000 ms.
constexpr uint32_t kDefaultTimeoutMs = 10000;
constexpr uint32_t kTimeoutField = 1;  // the command's time limit in ms
}  // namespace

// Returns null with error set when the URL does not parse, the link cannot connect, or the inbox
// cannot be subscribed.
std::unique_ptr<NatsClient> NatsClient::connect(const std::string& url, std::string& error) {
  NatsUrl parsed;
  if (!parseNatsUrl(url, parsed, error)) return nullptr;
  std::unique_ptr<NatsClient> client(new NatsClient);
  NatsClient* self = client.get();
  client->subject_ = parsed.instance.empty()
                         ? std::string(kNatsCommandSubject)
                         : std::string(kNatsCommandSubject) + "." + parsed.instance;
  NatsLink::Hooks hooks;
  hooks.onInput = [self] { self->takeReplies(); };
  hooks.onDisconnected = [self](const std::string& why) { self->onLost(why); };
  hooks.onReconnected = [self] { self->onBack(); };
  hooks.onClosed = [self](const std::string& why) { self->onLost(why); };
  hooks.onError = [](const std::string& what) {
    std::cerr << "sonde: nats: " << what << std::endl;
  };
  std::string why;
  client->link_ = NatsLink::connect(*getRunner(), parsed, "sonde", std::move(hooks), why);
  if (!client->link_) {
    error = why;
    return nullptr;
  }
  natsInbox* inbox = nullptr;
  natsStatus s = natsInbox_Create(&inbox);
  if (s == NATS_OK) {
    // The trailing dot puts the sequence number right after the prefix, and "*" matches that one
    // token, so every "<prefix><n>" reply lands in this single subscription.
    client->inboxPrefix_ = std::string(inbox) + ".";
    natsInbox_Destroy(inbox);
    const std::string wildcard = client->inboxPrefix_ + "*";
    s = natsConnection_SubscribeSync(&client->inbox_, client->link_->conn(), wildcard.c_str());
  }
  // -1, -1 lifts the pending limits so a burst of replies is not dropped for a slow consumer.
  if (s == NATS_OK) s = natsSubscription_SetPendingLimits(client->inbox_, -1, -1);
  if (s != NATS_OK) {
    error = std::string("inbox: ") + natsStatus_GetText(s);
    return nullptr;
  }
  return client;
}

NatsClient::~NatsClient() {
  if (inbox_) natsSubscription_Destroy(inbox_);
  inbox_ = nullptr;
  if (link_) link_->close(kCloseFlushMs);
}

bool NatsClient::flushed() const {
  // While the connection is lost, buffered bytes cannot go out, so the client counts as flushed.
  return !link_ || link_->buffered() == 0 || !lost_.empty();
}

void NatsClient::send(message msg, ReplyFn onReply) {
  const bool up = lost_.empty() && link_->connected();
  out_.clear();
  encodeMessage(msg, out_);
  // Without a callback there is no retry: a failed publish is only logged.
  if (!onReply) {
    const natsStatus s =
        up ? natsConnection_Publish(link_->conn(), subject_.c_str(), out_.data(), int(out_.size()))
           : NATS_CONNECTION_DISCONNECTED;
    if (s != NATS_OK)
      std::cerr << "sonde: command not sent: "
                << (up ? natsStatus_GetText(s) : "bus connection lost") << std::endl;
    return;
  }
  const uint64_t seq = nextSeq_++;
  // A time limit field of 3000 gives 8000 ms; no field gives 15000 ms, then converted to timer
  // units.
  const uint32_t limitMs = msg.get<u32_id>(kTimeoutField, kDefaultTimeoutMs) + kReplyGraceMs;
  Waiting& w = waiting_[seq];
  w.fn = std::move(onReply);
  // The timer captures seq rather than an iterator, since waiting_ may rehash before it fires.
  w.deadline = Timer(limitMs / kTimerUnitMs, [this, seq] { expire(seq); });
  if (up) {
    w.held = out_;
    publish(seq);
  } else {
    w.held = out_;
    // heldOrder_ keeps sending order for onBack.
    heldOrder_.push_back(seq);
  }
}

void NatsClient::publish(uint64_t seq) {
  auto it = waiting_.find(seq);
  if (it == waiting_.end()) return;
  Waiting& w = it->second;
  const std::string replyTo = inboxPrefix_ + std::to_string(seq);
  const natsStatus s = natsConnection_PublishRequest(
      link_->conn(), subject_.c_str(), replyTo.c_str(), w.held.data(), int(w.held.size()));
  // The payload is freed once published, whether or not the publish succeeded.
  w.held.clear();
  w.held.shrink_to_fit();
  w.published = true;
  if (s != NATS_OK) {
    // The callback is moved out and the entry erased before the call, so the callback may send
    // again.
    ReplyFn fn = std::move(w.fn);
    waiting_.erase(it);
    fn(errorMsg(ERR_BUS_LOST, std::string("bus: publish: ") + natsStatus_GetText(s)));
  }
}

void NatsClient::onLost(const std::string& why) {
  // A non-empty lost_ makes send hold new requests and flushed report true.
  lost_ = why;
  // Requests already sent are reported now, not left to their deadlines:
  // their replies may never come. Held ones wait for the connection.
  std::vector<ReplyFn> failed;
  for (auto it = waiting_.begin(); it != waiting_.end();) {
    if (it->second.published) {
      failed.push_back(std::move(it->second.fn));
      it = waiting_.erase(it);
    } else {
      ++it;
    }
  }
  // Callbacks run after the loop, so they may change waiting_ freely.
  for (auto& fn : failed) fn(errorMsg(ERR_BUS_LOST, "bus connection lost: " + why));
}

void NatsClient::onBack() {
  lost_.clear();
  // A request that expired meanwhile is skipped by publish's lookup.
  auto held = std::move(heldOrder_);
  heldOrder_.clear();
  for (uint64_t seq : held) {
    if (!lost_.empty() || !link_->connected()) {
      heldOrder_.push_back(seq);  // lost again meanwhile: keep waiting
      continue;
    }
    publish(seq);
  }
}

void NatsClient::takeReplies() {
  std::vector<natsMsg*> batch;
  for (;;) {
    natsMsg* m = nullptr;
    // A zero timeout drains what is queued without waiting; a slow-consumer status is passed over
    // and reading goes on.
    const natsStatus s = natsSubscription_NextMsg(&m, inbox_, 0);
    if (s == NATS_OK)
      batch.push_back(m);
    else if (s != NATS_SLOW_CONSUMER)
      break;
  }
  for (natsMsg* m : batch) {
    const char* subject = natsMsg_GetSubject(m);
    uint64_t seq = 0;
    const size_t prefix = inboxPrefix_.size();
    const size_t len = strlen(subject);
    // Messages with nothing after the prefix, or no leading digits there, are ignored.
    if (len <= prefix || std::from_chars(subject + prefix, subject + len, seq).ec != std::errc())
      continue;
    // A second reply to a request already answered is only counted.
    if (seq < answered_.size() && answered_[seq]) {
      ++duplicates_;
      continue;
    }
    auto it = waiting_.find(seq);
    if (it == waiting_.end()) continue;  // late: failed here already
    // Growth example: seq 100 with an empty vector resizes to 100 + 50 + 64 = 214 entries.
    if (seq >= answered_.size()) answered_.resize(seq + seq / 2 + 64);
    answered_[seq] = true;
    message reply;
    // An undecodable reply still ends the request, with an ERR_BAD_MESSAGE error in its place.
    if (auto err = decodeMessage(reinterpret_cast<const uint8_t*>(natsMsg_GetData(m)),
                                 size_t(natsMsg_GetDataLength(m)), reply))
      reply = errorMsg(ERR_BAD_MESSAGE, "undecodable reply: " + *err);
    ReplyFn fn = std::move(it->second.fn);
    waiting_.erase(it);
    fn(std::move(reply));
  }
  // Messages are destroyed only after every callback, since each subject points into its message.
  for (natsMsg* m : batch) natsMsg_Destroy(m);
}

void NatsClient::expire(uint64_t seq) {
  auto it = waiting_.find(seq);
  if (it == waiting_.end()) return;
  ReplyFn fn = std::move(it->second.fn);
  const bool published = it->second.published;
  waiting_.erase(it);  // destroys the running Timer: safe from its callable
  // The text depends on whether the request ever went out.
  fn(errorMsg(ERR_BUS_LOST, published ? "no reply from the bus" : "bus connection lost: " + lost_));
}

}  // namespace mbus
