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
constexpr int kCloseFlushMs = 2000;
// NATS drops a request no service is subscribed for (none started yet, or
// all still resubscribing after a broker restart): past the request's own
// timeout and this grace, it is reported instead of waited for forever.
constexpr uint32_t kReplyGraceMs = 5000;
constexpr uint32_t kDefaultTimeoutMs = 10000;
constexpr uint32_t kTimeoutField = 1;  // the command's time limit in ms
}  // namespace

std::unique_ptr<NatsClient> NatsClient::connect(const std::string& url, std::string& error) {
  NatsUrl parsed;
  if (!parseNatsUrl(url, parsed, error)) return nullptr;
  std::unique_ptr<NatsClient> client(new NatsClient);
  NatsClient* self = client.get();
  client->shownUrl_ = parsed.shown;
  client->subject_ = parsed.instance.empty()
                         ? std::string(kNatsCommandSubject)
                         : std::string(kNatsCommandSubject) + "." + parsed.instance;
  NatsLink::Hooks hooks;
  hooks.onInput = [self] { self->takeReplies(); };
  hooks.onDisconnected = [self](const std::string& why) {
    self->lost_ = why;
    // Requests in flight are reported now, not left to their timeouts: a
    // reply to them may never come.
    self->failAll("bus connection lost: " + why);
  };
  hooks.onReconnected = [self] { self->lost_.clear(); };
  hooks.onClosed = [self](const std::string& why) {
    self->lost_ = why;
    self->failAll("bus connection lost: " + why);
  };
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
    client->inboxPrefix_ = std::string(inbox) + ".";
    natsInbox_Destroy(inbox);
    const std::string wildcard = client->inboxPrefix_ + "*";
    s = natsConnection_SubscribeSync(&client->inbox_, client->link_->conn(), wildcard.c_str());
  }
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
  return !link_ || link_->buffered() == 0 || !lost_.empty();
}

void NatsClient::send(message msg, ReplyFn onReply) {
  // libnats would keep a request made while disconnected and send it after
  // reconnecting, when we may have given up on it: fail it here instead.
  if (!lost_.empty() || !link_->connected()) {
    if (onReply)
      onReply(errorMsg(ERR_BUS_LOST,
                       "bus connection lost: " + (lost_.empty() ? "disconnected" : lost_)));
    return;
  }
  out_.clear();
  encodeMessage(msg, out_);
  natsStatus s;
  if (!onReply) {
    s = natsConnection_Publish(link_->conn(), subject_.c_str(), out_.data(), int(out_.size()));
  } else {
    const uint64_t seq = nextSeq_++;
    const std::string replyTo = inboxPrefix_ + std::to_string(seq);
    s = natsConnection_PublishRequest(link_->conn(), subject_.c_str(), replyTo.c_str(), out_.data(),
                                      int(out_.size()));
    if (s == NATS_OK) {
      const uint32_t limitMs = msg.get<u32_id>(kTimeoutField, kDefaultTimeoutMs) + kReplyGraceMs;
      Waiting& w = waiting_[seq];
      w.fn = std::move(onReply);
      w.deadline = Timer(limitMs / kTimerUnitMs, [this, seq] { expire(seq); });
      return;
    }
  }
  if (s != NATS_OK && onReply)
    onReply(errorMsg(ERR_BUS_LOST, std::string("bus: publish: ") + natsStatus_GetText(s)));
}

void NatsClient::takeReplies() {
  std::vector<natsMsg*> batch;
  for (;;) {
    natsMsg* m = nullptr;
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
    if (len <= prefix || std::from_chars(subject + prefix, subject + len, seq).ec != std::errc())
      continue;
    if (seq < answered_.size() && answered_[seq]) {
      ++duplicates_;
      continue;
    }
    auto it = waiting_.find(seq);
    if (it == waiting_.end()) continue;  // late: failed here already
    if (seq >= answered_.size()) answered_.resize(seq + seq / 2 + 64);
    answered_[seq] = true;
    message reply;
    if (auto err = decodeMessage(reinterpret_cast<const uint8_t*>(natsMsg_GetData(m)),
                                 size_t(natsMsg_GetDataLength(m)), reply))
      reply = errorMsg(ERR_BAD_MESSAGE, "undecodable reply: " + *err);
    ReplyFn fn = std::move(it->second.fn);
    waiting_.erase(it);
    fn(std::move(reply));
  }
  for (natsMsg* m : batch) natsMsg_Destroy(m);
}

void NatsClient::failAll(const std::string& why) {
  auto waiting = std::move(waiting_);
  waiting_.clear();
  for (auto& [seq, w] : waiting) {
    w.deadline.cancel();
    w.fn(errorMsg(ERR_BUS_LOST, why));
  }
}

void NatsClient::expire(uint64_t seq) {
  auto it = waiting_.find(seq);
  if (it == waiting_.end()) return;
  ReplyFn fn = std::move(it->second.fn);
  waiting_.erase(it);  // destroys the running Timer: safe from its callable
  fn(errorMsg(ERR_BUS_LOST, "no reply from the bus"));
}

}  // namespace mbus
