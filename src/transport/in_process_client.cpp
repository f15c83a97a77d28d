#include <memory>

#include "transport/client.hpp"
#include "mbus/looper.hpp"
#include "mbus/reserved.hpp"

namespace mbus {

namespace {

// The reply goes straight to the sender's callable.
class CallbackRoute : public ReplyRoute {
 public:
  explicit CallbackRoute(Client::ReplyFn fn) : fn_(std::move(fn)) {}
  void deliver(const message&, message&& reply) override {
    if (fn_) {
      Client::ReplyFn fn = std::move(fn_);
      fn_ = nullptr;
      fn(std::move(reply));
    }
  }
  uint32_t permissions() const override { return ALL_PERMISSIONS; }

 private:
  Client::ReplyFn fn_;
};

class InProcessClient : public Client {
 public:
  explicit InProcessClient(Looper& looper) : looper_(looper) {}
  void send(message msg, ReplyFn onReply) override {
    msg.setRoute(std::make_shared<CallbackRoute>(std::move(onReply)));
    looper_.dispatchMessage(msg);
  }
  bool flushed() const override { return true; }

 private:
  Looper& looper_;
};

}  // namespace

std::unique_ptr<Client> inProcessClient(Looper& looper) {
  return std::make_unique<InProcessClient>(looper);
}

}  // namespace mbus
