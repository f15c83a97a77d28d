#include <memory>
#include <string>

#include "mbus/codec.hpp"
#include "mbus/looper.hpp"
#include "mbus/reserved.hpp"
#include "transport/client.hpp"
#include "transport/inbound.hpp"

namespace transport {

namespace {

// The reply goes straight to the sender's callable.
class CallbackRoute : public mbus::ReplyRoute {
 public:
  explicit CallbackRoute(Client::ReplyFn fn) : fn_(std::move(fn)) {}
  void deliver(const mbus::message&, mbus::message&& reply) override {
    if (fn_) {
      Client::ReplyFn fn = std::move(fn_);
      fn_ = nullptr;
      fn(std::move(reply));
    }
  }
  uint32_t permissions() const override { return mbus::ALL_PERMISSIONS; }

 private:
  Client::ReplyFn fn_;
};

class InProcessClient : public Client {
 public:
  explicit InProcessClient(mbus::Looper& looper) : looper_(looper) {}
  void send(mbus::message msg, ReplyFn onReply) override {
    // The road of a bus message, its checks included: a message the service
    // would refuse from a transport is refused here too, with the same answer.
    receiveMessage(
        looper_, std::move(msg),
        Sender{std::make_shared<CallbackRoute>(std::move(onReply)), false, "in-process", {}, {}});
  }
  // What the service sends on a command's behalf (a datagram batch, say)
  // may wait for the end of the pass: nothing has left until that ran.
  bool flushed() const override { return !looper_.hasDeferredCalls(); }

 private:
  mbus::Looper& looper_;
};

}  // namespace

std::unique_ptr<Client> inProcessClient(mbus::Looper& looper) {
  return std::make_unique<InProcessClient>(looper);
}

}  // namespace transport
