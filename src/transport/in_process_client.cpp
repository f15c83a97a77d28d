#include <memory>
#include <string>

#include "mbus/call_queue.hpp"
#include "mbus/codec.hpp"
#include "mbus/looper.hpp"
#include "mbus/reserved.hpp"
#include "transport/client.hpp"
#include "transport/inbound.hpp"

namespace mbus {

namespace {

// The reply goes to the sender's callable, from the client's queue on a
// later pass: never inside send, which may have produced it at once. The
// queue is reached only while the client exists; later replies are dropped.
class CallbackRoute : public ReplyRoute {
 public:
  CallbackRoute(std::weak_ptr<CallQueue> answers, Client::ReplyFn fn)
      : answers_(std::move(answers)), fn_(std::move(fn)) {}
  void deliver(const message&, message&& reply) override {
    auto answers = answers_.lock();
    if (!answers || !fn_) return;
    answers->push([fn = std::move(fn_), r = std::move(reply)]() mutable { fn(std::move(r)); });
    fn_ = nullptr;
  }
  uint32_t permissions() const override { return ALL_PERMISSIONS; }

 private:
  std::weak_ptr<CallQueue> answers_;
  Client::ReplyFn fn_;
};

class InProcessClient : public Client {
 public:
  explicit InProcessClient(Looper& looper)
      : looper_(looper), answers_(std::make_shared<CallQueue>(looper)) {}
  void send(message msg, ReplyFn onReply) override {
    // Through the bytes, as on a bus: a message the service would refuse
    // from a transport is refused here too, with the same answer.
    std::string body;
    encodeMessage(msg, body);
    receiveMessage(looper_, body,
                   Sender{std::make_shared<CallbackRoute>(answers_, std::move(onReply)),
                          false,
                          "in-process",
                          {}});
  }
  // What the service sends on a command's behalf (a datagram batch, say)
  // may wait for the end of the pass: nothing has left until that ran.
  bool flushed() const override { return !looper_.hasDeferredCalls(); }

 private:
  Looper& looper_;
  // Shared only so that a route can tell whether the client still exists.
  std::shared_ptr<CallQueue> answers_;
};

}  // namespace

std::unique_ptr<Client> inProcessClient(Looper& looper) {
  return std::make_unique<InProcessClient>(looper);
}

}  // namespace mbus
