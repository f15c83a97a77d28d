#pragma once
// One NATS connection driven by our loop. libnats keeps its own few threads
// (timers, callbacks, reconnects, a drain); every socket read and write,
// every message we take and every publish happens on the loop thread. What
// its threads report reaches us through the loop's post box.
#include <nats/nats.h>

#include <functional>
#include <memory>
#include <string>

#include "mbus/deferred_call.hpp"
#include "mbus/io_watch.hpp"
#include "mbus/thin_runner.hpp"
#include "transport/nats/foreign_closure.hpp"
#include "transport/nats/nats_url.hpp"

namespace transport {

class NatsLink {
 public:
  // Each runs on the loop thread, and only while the link exists. A hook
  // may destroy the link's owner, and the link with it.
  struct Hooks {
    // After socket input was taken in: messages wait in the subscriptions.
    std::function<void()> onInput;
    std::function<void(const std::string& why)> onDisconnected;
    std::function<void()> onReconnected;
    // The connection ended for good: libnats gave up on it, or a drain
    // finished.
    std::function<void(const std::string& why)> onClosed;
    // status: NATS_NOT_PERMITTED for a refused subscribe or publish (what
    // then names the subject), NATS_CONNECTION_AUTH_FAILED for refused
    // credentials, NATS_TIMEOUT for a drain the server did not confirm.
    std::function<void(natsStatus status, const std::string& what)> onError;
  };

  // Connects on the calling (loop) thread, blocking at most the connect
  // timeout. Null with a one-line reason in error. With noResponders the
  // server answers a request nobody subscribes to with a "no responders"
  // message.
  static std::unique_ptr<NatsLink> connect(mbus::ThinRunner& loop, const NatsUrl& url,
                                           const std::string& name, Hooks hooks, std::string& error,
                                           bool noResponders = false);
  // Closes the connection (see close()).
  ~NatsLink();
  NatsLink(const NatsLink&) = delete;
  NatsLink& operator=(const NatsLink&) = delete;

  natsConnection* conn() const { return nc_; }
  bool connected() const;
  // Bytes waiting to be written to the server; 0 when closed.
  int buffered() const;
  // Writes what is buffered now, from the loop thread.
  void writeNow();
  // Starts the connection's drain: libnats takes its remaining
  // subscriptions off the server, then waits for the server to confirm
  // everything published so far (a PING answered on this loop), then
  // closes. onClosed tells the end; onError with NATS_TIMEOUT comes first
  // when the server did not confirm within limitMs. Needs a connection
  // that is up and no subscription left (a sync subscription's drain never
  // ends while it exists).
  bool drain(int limitMs, std::string& error);
  // Lets go of the connection now, without running the loop: what the
  // socket takes at once is written, what came in is read (a connection
  // closed with unread input is reset, and the server then drops what it
  // had not read of ours), and the rest of the output is dropped. Safe to
  // call more than once; no hook is called from it.
  void close();
  // No hook is called any more (an owner on its way out).
  void clearHooks() { hooks_ = Hooks(); }
  // Text of the connection's last error, or fallback.
  std::string lastError(const std::string& fallback) const;

 private:
  // What libnats' threads touch, shared with them (see nats_link.cpp).
  struct Io;
  using Events = ForeignIds<NatsLink>;

  explicit NatsLink(mbus::ThinRunner& loop);

  // Event-loop adapter, called by libnats with its connection lock held,
  // from the loop thread or from its own threads.
  static natsStatus attachCb(void** userData, void* loop, natsConnection* nc, natsSock sock);
  static natsStatus readCb(void* userData, bool add);
  static natsStatus writeCb(void* userData, bool add);
  static natsStatus detachCb(void* userData);
  // Connection events, from libnats' callback thread, possibly after the
  // link is gone.
  static void disconnectedCb(natsConnection*, void* closure);
  static void reconnectedCb(natsConnection*, void* closure);
  static void closedCb(natsConnection* nc, void* closure);
  static void errorCb(natsConnection*, natsSubscription*, natsStatus err, void* closure);

  void onSocketEvents();

  mbus::ThinRunner& loop_;
  natsConnection* nc_ = nullptr;
  Hooks hooks_;
  std::shared_ptr<Io> io_;
  mbus::IoWatch innerWatch_;
  // Every publish of a pass leaves in one write at its end.
  mbus::DeferredCall writeSoon_;
  LoopAnchor anchor_;
};

}  // namespace transport
