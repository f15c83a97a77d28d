#pragma once
// The sending side of a NATS bus: requests go to "sonde.cmd" (any one
// service of the queue group) or, with ?instance=NAME in the URL, to
// "sonde.cmd.NAME"; replies come back to one wildcard inbox, "<inbox>.<n>"
// naming the request, so any number of requests can be in flight. The
// inbox is "<prefix>.<random token>", the prefix "_INBOX" unless the URL's
// ?inbox=PREFIX or SONDE_NATS_INBOX names the one the user may read.
#include <nats/nats.h>

#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "mbus/deferred_call.hpp"
#include "mbus/timer.hpp"
#include "transport/client.hpp"
#include "transport/nats/foreign_closure.hpp"

namespace transport {

class NatsLink;

class NatsClient : public Client {
 public:
  static std::unique_ptr<NatsClient> connect(mbus::ThinRunner& loop, const std::string& url,
                                             std::string& error, const ClientOptions& options = {});
  ~NatsClient() override;
  // While the connection is down a command waits here, not in libnats, until
  // it is back or the command's time is up: libnats would replay it after
  // reconnecting even once we had given up on it. Commands in flight when
  // the connection drops fail at once: their replies may never come. A
  // command the server says nobody listens for (no service yet, or none
  // subscribed again after a broker restart) reached no one and is sent
  // again for a few seconds before it fails.
  // onReply is never called inside send: a command that fails at once is
  // answered on a later pass. The client may be destroyed from any of its
  // callbacks; the calls it still owes are then dropped.
  void send(mbus::message msg, ReplyFn onReply) override;
  // Destroying the client runs no loop pass and drops what has not left:
  // wait for flushed() first.
  bool flushed() const override;

  const std::string& subject() const { return subject_; }
  // "<prefix>.<token>.": every reply subject starts with it.
  const std::string& inboxPrefix() const { return inboxPrefix_; }
  // Replies that came for a request answered already; never expected.
  uint64_t duplicateReplies() const { return duplicates_; }

 private:
  NatsClient(mbus::ThinRunner& loop, const ClientOptions& options);
  natsStatus publish(uint64_t seq);
  // Replies are delivered on libnats' thread and handed over in batches
  // (a ReplyFeed): a "no responders" reply can still be matched to its
  // request by its subject. The closure outlives the client until libnats
  // reports the subscription complete.
  static void onInboxMsg(natsConnection*, natsSubscription*, natsMsg* m, void* closure);
  static void onInboxComplete(void* closure);
  void takeReply(natsMsg* m);
  void onLost(const std::string& why);
  // The server refused our inbox subscription or our commands: no reply
  // can come, so every command fails now instead of at its deadline.
  void onError(const std::string& what);
  void failAll(const std::string& why, uint32_t code);
  void onBack();
  void expire(uint64_t seq);
  void noResponders(uint64_t seq);
  // False when a failure's callback destroyed the client.
  bool resend(uint64_t seq);
  // Answers a request with an error. False when its callback destroyed the
  // client: the caller must then return at once.
  bool fail(uint64_t seq, const std::string& why, uint32_t code = ERR_BUS_LOST);
  // The same from inside send(): answered at the end of the pass.
  void failLater(uint64_t seq, const std::string& why, uint32_t code);
  void answerLater(ReplyFn fn, mbus::message reply);
  void runLaterAnswers();
  // Calls fn; false when that destroyed the client.
  bool answer(ReplyFn& fn, mbus::message&& reply);

  struct Waiting {
    ReplyFn fn;
    mbus::Timer deadline;
    mbus::Timer retry;
    std::string body;  // the encoded request
    bool published = false;
    unsigned retries = 0;
    uint64_t unheardSinceMs = 0;  // first "no responders", 0 if none
  };

  ClientOptions options_;
  mbus::ThinRunner* loop_ = nullptr;
  std::unique_ptr<NatsLink> link_;
  natsSubscription* inbox_ = nullptr;
  std::string userInbox_;    // the prefix given, or the default
  std::string inboxPrefix_;  // "<userInbox_>.<random token>."
  std::string subject_;
  std::string lost_;     // why the connection is down, while it is
  std::string refused_;  // why the server will not let a command through
  uint64_t nextSeq_ = 1;
  std::unordered_map<uint64_t, Waiting> waiting_;
  std::vector<uint64_t> heldOrder_;  // held requests, oldest first
  // Requests answered from the wire, by number: tells a duplicate from a
  // late reply to a request failed here.
  std::vector<bool> answered_;
  uint64_t duplicates_ = 0;
  std::string out_;
  std::vector<std::pair<ReplyFn, mbus::message>> laterAnswers_;
  mbus::DeferredCall answerSoon_;
  LoopAnchor anchor_;
};

}  // namespace transport
