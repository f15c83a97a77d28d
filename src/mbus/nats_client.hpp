#pragma once
// The sending side of a NATS bus: requests go to "sonde.cmd" (any one
// service of the queue group) or, with ?instance=NAME in the URL, to
// "sonde.cmd.NAME"; replies come back to one wildcard inbox, "<inbox>.<n>"
// naming the request, so any number of requests can be in flight.
#include <nats/nats.h>

#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "mbus/client.hpp"
#include "mbus/timer.hpp"

namespace mbus {

class NatsLink;

class NatsClient : public Client {
 public:
  static std::unique_ptr<NatsClient> connect(const std::string& url, std::string& error);
  ~NatsClient() override;
  void send(message msg, ReplyFn onReply) override;
  bool flushed() const override;

  const std::string& subject() const { return subject_; }
  // Replies that came for a request answered already; never expected.
  uint64_t duplicateReplies() const { return duplicates_; }

 private:
  NatsClient() = default;
  void takeReplies();
  void failAll(const std::string& why);
  void expire(uint64_t seq);

  std::shared_ptr<NatsLink> link_;
  natsSubscription* inbox_ = nullptr;
  std::string inboxPrefix_;  // "<inbox>."
  std::string subject_;
  std::string shownUrl_;
  std::string lost_;  // why the connection is down, while it is
  uint64_t nextSeq_ = 1;
  struct Waiting {
    ReplyFn fn;
    Timer deadline;
  };
  std::unordered_map<uint64_t, Waiting> waiting_;
  // Requests answered from the wire, by number: tells a duplicate from a
  // late reply to a request failed here.
  std::vector<bool> answered_;
  uint64_t duplicates_ = 0;
  std::string out_;
};

}  // namespace mbus
