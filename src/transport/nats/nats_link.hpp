#pragma once
// One NATS connection driven by our loop. libnats keeps its own few threads
// (timers, callbacks, reconnects); every socket read and write, every
// message we take and every publish happens on the loop thread. What its
// threads report reaches us through the loop's post().
#include <nats/nats.h>

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "mbus/deferred_call.hpp"
#include "mbus/io_watch.hpp"
#include "mbus/thin_runner.hpp"
#include "transport/nats/foreign_closure.hpp"
#include "transport/nats/nats_url.hpp"

namespace transport {

class NatsLink {
 public:
  // Each runs on the loop thread, and only while the link exists.
  struct Hooks {
    // After socket input was taken in: messages wait in the subscriptions.
    std::function<void()> onInput;
    std::function<void(const std::string& why)> onDisconnected;
    std::function<void()> onReconnected;
    // libnats gave up on the connection for good.
    std::function<void(const std::string& why)> onClosed;
    std::function<void(const std::string& what)> onError;
  };

  // Connects on the calling (loop) thread, blocking at most the connect
  // timeout. Null with a one-line reason in error. With noResponders the
  // server answers a request nobody subscribes to with a "no responders"
  // message.
  static std::unique_ptr<NatsLink> connect(mbus::ThinRunner& loop, const NatsUrl& url,
                                           const std::string& name, Hooks hooks, std::string& error,
                                           bool noResponders = false);
  ~NatsLink();
  NatsLink(const NatsLink&) = delete;
  NatsLink& operator=(const NatsLink&) = delete;

  natsConnection* conn() const { return nc_; }
  bool connected() const;
  // Bytes waiting to be written to the server; 0 when closed.
  int buffered() const;
  // Writes what is buffered now, from the loop thread.
  void writeNow();
  // Pushes out buffered output for at most limitMs, running the loop, then
  // closes the connection. Safe to call more than once.
  void close(int limitMs);
  // No hook is called any more (an owner on its way out).
  void clearHooks() { hooks_ = Hooks(); }
  // Text of the connection's last error, or fallback.
  std::string lastError(const std::string& fallback) const;

 private:
  using Closure = ForeignClosure<NatsLink>;

  explicit NatsLink(mbus::ThinRunner& loop);
  bool onLoopThread() const { return std::this_thread::get_id() == loopThread_; }

  // Event-loop adapter, called by libnats with its connection lock held,
  // from the loop thread or from its own threads, never after
  // natsConnection_Destroy returned.
  static natsStatus attachCb(void** userData, void* loop, natsConnection* nc, natsSock sock);
  static natsStatus readCb(void* userData, bool add);
  static natsStatus writeCb(void* userData, bool add);
  static natsStatus detachCb(void* userData);
  // Connection events, from libnats' callback thread, possibly after the
  // link is gone: their closure is a Closure, freed by the closed event.
  static void disconnectedCb(natsConnection*, void* closure);
  static void reconnectedCb(natsConnection*, void* closure);
  static void closedCb(natsConnection* nc, void* closure);
  static void errorCb(natsConnection*, natsSubscription*, natsStatus err, void* closure);

  void setInterest(bool read, bool write);  // ioMu_ held
  void onSocketEvents();

  mbus::ThinRunner& loop_;
  std::thread::id loopThread_;
  natsConnection* nc_ = nullptr;
  Hooks hooks_;
  // The connection's socket lives in a private epoll set, itself watched by
  // the loop: libnats' threads may then change its interest or replace it
  // with epoll_ctl alone, which is thread-safe, and a socket libnats closes
  // leaves the set by itself.
  int innerEp_ = -1;
  mbus::IoWatch innerWatch_;
  std::mutex ioMu_;
  int sock_ = -1;
  bool readOn_ = false, writeOn_ = false;
  // Every publish of a pass leaves in one write at its end.
  mbus::DeferredCall writeSoon_;
  LoopTarget target_{this};
  bool closed_ = false;
};

}  // namespace transport
