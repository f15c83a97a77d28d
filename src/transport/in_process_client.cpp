#include <memory>
#include <string>

#include "mbus/call_queue.hpp"
#include "mbus/codec.hpp"
#include "mbus/looper.hpp"
#include "mbus/reserved.hpp"
#include "transport/client.hpp"
#include "transport/inbound.hpp"

namespace transport {

namespace {

// The reply goes to the sender's callable, from the client's queue on a
// later pass: never inside send, which may have produced it at once. The
// queue is reached only while the client exists; later replies are dropped.
class CallbackRoute : public mbus::ReplyRoute {
 public:
  CallbackRoute(std::weak_ptr<mbus::CallQueue> answers, Client::ReplyFn fn)
      : answers_(std::move(answers)), fn_(std::move(fn)) {}
  void deliver(const mbus::message&, mbus::message&& reply) override {
    auto answers = answers_.lock();
    if (!answers || !fn_) return;
    answers->push([fn = std::move(fn_), r = std::move(reply)]() mutable { fn(std::move(r)); });
    fn_ = nullptr;
  }
  uint32_t permissions() const override { return mbus::ALL_PERMISSIONS; }

 private:
  std::weak_ptr<mbus::CallQueue> answers_;
  Client::ReplyFn fn_;
};

class InProcessClient : public Client {
 public:
  explicit InProcessClient(mbus::Looper& looper)
      : looper_(looper), answers_(std::make_shared<mbus::CallQueue>(looper)) {}
  void send(mbus::message msg, ReplyFn onReply) override {
    // The road of a bus message, its checks included: a message the service
    // would refuse from a transport is refused here too, with the same answer.
    receiveMessage(looper_, std::move(msg),
                   Sender{std::make_shared<CallbackRoute>(answers_, std::move(onReply)),
                          false,
                          "in-process",
                          {},
                          {}});
  }
  // What the service sends on a command's behalf (a datagram batch, say)
  // may wait for the end of the pass: nothing has left until that ran.
  bool flushed() const override { return !looper_.hasDeferredCalls(); }

 private:
  mbus::Looper& looper_;
  // Shared only so that a route can tell whether the client still exists.
  std::shared_ptr<mbus::CallQueue> answers_;
};

}  // namespace

std::unique_ptr<Client> inProcessClient(mbus::Looper& looper) {
  return std::make_unique<InProcessClient>(looper);
}

}  // namespace transport
