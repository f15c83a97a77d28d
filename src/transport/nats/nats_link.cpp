#include "transport/nats/nats_link.hpp"

#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <mutex>
#include <thread>
#include <vector>

#include "mbus/errors.hpp"
#include "support/read_file.hpp"

namespace transport {

namespace {

constexpr int64_t kConnectTimeoutMs = 2000;
// A server that stops answering is noticed after three missed PINGs, in
// 6 to 8 s (a server that dies closes the socket and is noticed at once).
// Shorter would also drop a connection whose loop is merely busy.
constexpr int64_t kPingIntervalMs = 2000;
constexpr int kMaxPingsOut = 3;
constexpr int64_t kFirstRetryMs = 100, kMaxRetryMs = 2000;

// Retries forever, doubling the wait up to a cap, with some jitter so that
// many instances do not knock on a restarted server in step.
int64_t reconnectDelay(natsConnection*, int attempts, void*) {
  int64_t wait = kFirstRetryMs << std::min(attempts > 0 ? attempts - 1 : 0, 8);
  if (wait > kMaxRetryMs) wait = kMaxRetryMs;
  return wait + rand() % (wait / 4 + 1);
}

std::string statusText(natsStatus s) {
  natsStatus last = NATS_OK;
  std::string text = nats_GetLastError(&last) ? nats_GetLastError(&last) : "";
  // libnats puts "(file.c:line): " in front of its texts.
  if (!text.empty() && text[0] == '(') {
    if (size_t end = text.find("): "); end != std::string::npos) text.erase(0, end + 3);
  }
  return text.empty() ? natsStatus_GetText(s) : text;
}

// libnats says neither why a file cannot be read (credentials are not even
// read before a server answers): looked at here first, with the reason.
bool readable(const char* variable, const std::string& path, std::string& error) {
  std::string why;
  if (support::readFile(path, 0, why)) return true;
  error = std::string(variable) + ": cannot read '" + path + "': " + why;
  return false;
}

}  // namespace

// The connection's socket lives in a private epoll set, itself watched by
// the loop: libnats' threads may then change its interest or replace it
// with epoll_ctl alone, which is thread-safe, and a socket libnats closes
// leaves the set by itself. libnats may end the connection on a thread of
// its own (a reconnect that gives up, a drain) and calls the adapter until
// detach, which can come after the closed event and so after the link is
// gone: this state is shared by the link and by the attached connection
// (until detach), each holding a shared_ptr; nothing here touches the link
// off the loop thread.
struct NatsLink::Io : std::enable_shared_from_this<Io> {
  Io(mbus::ThinRunner& loop, NatsLink& owner, const LoopAnchor& anchor)
      : link(loop, owner, anchor), loopThread(std::this_thread::get_id()) {}
  ~Io() {
    if (ep >= 0) ::close(ep);
  }
  bool onLoopThread() const { return std::this_thread::get_id() == loopThread; }
  static Io& from(void* holder) { return **static_cast<std::shared_ptr<Io>*>(holder); }
  static void release(void* holder) { delete static_cast<std::shared_ptr<Io>*>(holder); }

  // mu held.
  void setInterest(bool read, bool write) {
    const bool changed = read != readOn || write != writeOn;
    readOn = read;
    writeOn = write;
    if (sock < 0 || !changed) return;
    epoll_event ev{};
    ev.events = (read ? uint32_t(EPOLLIN) : 0u) | (write ? uint32_t(EPOLLOUT) : 0u);
    ev.data.fd = sock;
    // Fails harmlessly when libnats has closed the socket already.
    epoll_ctl(ep, EPOLL_CTL_MOD, sock, &ev);
  }

  const LoopRef<NatsLink> link;
  const std::thread::id loopThread;
  int ep = -1;
  std::mutex mu;
  int sock = -1;
  bool readOn = false, writeOn = false;
};

NatsLink::NatsLink(mbus::ThinRunner& loop) : loop_(loop) {
  writeSoon_.setFunction([this] { writeNow(); });
}

std::unique_ptr<NatsLink> NatsLink::connect(mbus::ThinRunner& loop, const NatsUrl& url,
                                            const std::string& name, Hooks hooks,
                                            std::string& error, bool noResponders) {
  std::unique_ptr<NatsLink> link(new NatsLink(loop));
  link->hooks_ = std::move(hooks);
  link->io_ = std::make_shared<Io>(loop, *link, link->anchor_);
  link->io_->ep = epoll_create1(EPOLL_CLOEXEC);
  if (link->io_->ep < 0) {
    error = mbus::sysctlErrorStr("epoll_create1", errno);
    return nullptr;
  }
  NatsLink* self = link.get();
  if (auto err = link->innerWatch_.start(loop, link->io_->ep, mbus::EV_READ,
                                         [self](unsigned) { self->onSocketEvents(); })) {
    error = *err;
    return nullptr;
  }

  natsOptions* opts = nullptr;
  natsStatus s = natsOptions_Create(&opts);
  std::vector<const char*> servers;
  for (const auto& u : url.servers) servers.push_back(u.c_str());
  if (s == NATS_OK) s = natsOptions_SetServers(opts, servers.data(), int(servers.size()));
  if (s == NATS_OK) s = natsOptions_SetName(opts, name.c_str());
  if (s == NATS_OK) s = natsOptions_SetTimeout(opts, kConnectTimeoutMs);
  // Publishes ask for write interest at once instead of waking a flusher
  // thread; the loop then writes a whole pass's output in one go.
  if (s == NATS_OK) s = natsOptions_SetSendAsap(opts, true);
  if (s == NATS_OK)
    s = natsOptions_SetEventLoop(opts, link->io_.get(), attachCb, readCb, writeCb, detachCb);
  if (s == NATS_OK) s = natsOptions_SetAllowReconnect(opts, true);
  if (s == NATS_OK) s = natsOptions_SetMaxReconnect(opts, -1);
  if (s == NATS_OK) s = natsOptions_SetCustomReconnectDelay(opts, reconnectDelay, nullptr);
  if (s == NATS_OK) s = natsOptions_SetPingInterval(opts, kPingIntervalMs);
  if (s == NATS_OK) s = natsOptions_SetMaxPingsOut(opts, kMaxPingsOut);
  if (s == NATS_OK) s = natsOptions_DisableNoResponders(opts, !noResponders);
  // Inboxes libnats makes itself stay inside what the user may read too.
  if (s == NATS_OK && !url.inbox.empty())
    s = natsOptions_SetCustomInboxPrefix(opts, url.inbox.c_str());
  // Connection events name the link by an id (see foreign_closure.hpp).
  void* events = Events::add(LoopRef<NatsLink>(loop, *link, link->anchor_));
  if (s == NATS_OK) s = natsOptions_SetDisconnectedCB(opts, disconnectedCb, events);
  if (s == NATS_OK) s = natsOptions_SetReconnectedCB(opts, reconnectedCb, events);
  if (s == NATS_OK) s = natsOptions_SetClosedCB(opts, closedCb, events);
  if (s == NATS_OK) s = natsOptions_SetErrorHandler(opts, errorCb, events);
  if (const char* creds = getenv("SONDE_NATS_CREDS"); s == NATS_OK && creds && *creds) {
    if (!readable("SONDE_NATS_CREDS", creds, error)) s = NATS_ERR;
    if (s == NATS_OK) s = natsOptions_SetUserCredentialsFromFiles(opts, creds, nullptr);
    if (s != NATS_OK && error.empty())
      error = "SONDE_NATS_CREDS " + std::string(creds) + ": " + statusText(s);
  }
  if (url.tls && s == NATS_OK) {
    s = natsOptions_SetSecure(opts, true);
    if (const char* ca = getenv("SONDE_NATS_CA"); s == NATS_OK && ca && *ca) {
      if (!readable("SONDE_NATS_CA", ca, error)) s = NATS_ERR;
      if (s == NATS_OK) s = natsOptions_LoadCATrustedCertificates(opts, ca);
      if (s != NATS_OK && error.empty())
        error = "SONDE_NATS_CA " + std::string(ca) + ": " + statusText(s);
    }
  }
  if (s == NATS_OK) {
    s = natsConnection_Connect(&link->nc_, opts);
    if (s != NATS_OK) {
      link->nc_ = nullptr;
      error = statusText(s);
      if (s == NATS_CONNECTION_AUTH_FAILED ||
          error.find("Authorization Violation") != std::string::npos)
        error = "authentication failed (" + error + "): check the user and password or credentials";
      else if (s == NATS_NO_SERVER)
        error = "no NATS server answers (" + error + ")";
    }
  } else if (error.empty()) {
    error = statusText(s);
  }
  natsOptions_Destroy(opts);
  if (s != NATS_OK) {
    // A connection that never came up reports nothing, not even its end.
    Events::remove(events);
    return nullptr;
  }
  return link;
}

NatsLink::~NatsLink() {
  close();
}

bool NatsLink::connected() const {
  return nc_ && natsConnection_Status(nc_) == NATS_CONN_STATUS_CONNECTED;
}

int NatsLink::buffered() const {
  if (!nc_) return 0;
  const int n = natsConnection_Buffered(nc_);
  return n < 0 ? 0 : n;
}

std::string NatsLink::lastError(const std::string& fallback) const {
  const char* text = nullptr;
  if (nc_ && natsConnection_GetLastError(nc_, &text) != NATS_OK && text && *text) return text;
  return fallback;
}

void NatsLink::writeNow() {
  if (!nc_) return;
  natsConnection_ProcessWriteEvent(nc_);
  // A partial write leaves libnats waiting for writability without asking
  // again: watch for it ourselves.
  if (buffered() > 0) {
    std::lock_guard lock(io_->mu);
    io_->setInterest(io_->readOn, true);
  }
}

bool NatsLink::drain(int limitMs, std::string& error) {
  const natsStatus s = nc_ ? natsConnection_DrainTimeout(nc_, limitMs) : NATS_CONNECTION_CLOSED;
  if (s != NATS_OK) error = statusText(s);
  return s == NATS_OK;
}

void NatsLink::close() {
  hooks_ = Hooks();
  if (!nc_) return;
  writeNow();
  epoll_event ready[4];
  const int n = epoll_wait(io_->ep, ready, 4, 0);
  if (std::any_of(ready, ready + std::max(n, 0),
                  [](const epoll_event& e) { return e.events & (EPOLLIN | EPOLLERR | EPOLLHUP); }))
    natsConnection_ProcessReadEvent(nc_);
  // Closing a connection that is up with output still buffered waits for
  // the server's PONG on this thread, which nobody would read: a drain
  // first makes libnats close at once. What is buffered is dropped.
  if (buffered() > 0 && connected()) natsConnection_DrainTimeout(nc_, 1);
  natsConnection_Destroy(nc_);
  nc_ = nullptr;
  writeSoon_.cancel();
  innerWatch_.stop();
}

natsStatus NatsLink::attachCb(void** userData, void* loop, natsConnection*, natsSock sock) {
  Io* io = static_cast<Io*>(loop);
  // The first attach takes the connection's share, released by detach;
  // a reconnect's finds it there.
  if (!*userData) *userData = new std::shared_ptr<Io>(io->shared_from_this());
  // libnats closes with SO_LINGER 0, a reset: the broker then drops what
  // it had not read of ours yet, and the kernel what it had not sent. A
  // normal close sends it all, then a FIN.
  const linger graceful{0, 0};
  setsockopt(sock, SOL_SOCKET, SO_LINGER, &graceful, sizeof graceful);
  std::lock_guard lock(io->mu);
  io->sock = sock;
  io->readOn = true;
  io->writeOn = false;
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.fd = sock;
  if (epoll_ctl(io->ep, EPOLL_CTL_ADD, sock, &ev) < 0 &&
      (errno != EEXIST || epoll_ctl(io->ep, EPOLL_CTL_MOD, sock, &ev) < 0))
    return NATS_SYS_ERROR;
  return NATS_OK;
}

natsStatus NatsLink::readCb(void* userData, bool add) {
  Io& io = Io::from(userData);
  std::lock_guard lock(io.mu);
  io.setInterest(add, io.writeOn);
  return NATS_OK;
}

natsStatus NatsLink::writeCb(void* userData, bool add) {
  Io& io = Io::from(userData);
  if (add && io.onLoopThread()) {
    // Our own publishes: written at the end of the pass, no EPOLLOUT.
    if (NatsLink* link = io.link.get()) {
      link->writeSoon_.schedule(link->loop_);
      return NATS_OK;
    }
  }
  std::lock_guard lock(io.mu);
  io.setInterest(io.readOn, add);
  return NATS_OK;
}

natsStatus NatsLink::detachCb(void* userData) {
  {
    Io& io = Io::from(userData);
    std::lock_guard lock(io.mu);
    io.sock = -1;
    io.readOn = io.writeOn = false;
  }
  // The connection's last use of the adapter.
  Io::release(userData);
  return NATS_OK;
}

void NatsLink::onSocketEvents() {
  epoll_event events[4];
  const int n = epoll_wait(io_->ep, events, 4, 0);
  for (int i = 0; i < n && nc_; ++i) {
    if (events[i].events & EPOLLOUT) natsConnection_ProcessWriteEvent(nc_);
    if (events[i].events & (EPOLLIN | EPOLLERR | EPOLLHUP)) natsConnection_ProcessReadEvent(nc_);
  }
  if (hooks_.onInput) hooks_.onInput();
}

// Each hook is copied before it runs: it may destroy the link.

void NatsLink::disconnectedCb(natsConnection*, void* closure) {
  Events::post(closure, [](NatsLink& link) {
    if (auto hook = link.hooks_.onDisconnected)
      hook(link.lastError("disconnected from the server"));
  });
}

void NatsLink::reconnectedCb(natsConnection*, void* closure) {
  Events::post(closure, [](NatsLink& link) {
    if (auto hook = link.hooks_.onReconnected) hook();
  });
}

void NatsLink::closedCb(natsConnection* nc, void* closure) {
  const char* text = nullptr;
  natsConnection_GetLastError(nc, &text);
  Events::post(closure, [why = std::string(text ? text : "")](NatsLink& link) {
    if (auto hook = link.hooks_.onClosed) hook(why.empty() ? "connection closed" : why);
  });
  // Its last event that matters: an error reported after it finds no id.
  Events::remove(closure);
}

void NatsLink::errorCb(natsConnection* nc, natsSubscription*, natsStatus err, void* closure) {
  std::string what = natsStatus_GetText(err);
  // A refused subscribe or publish, or refused credentials: the server's
  // text says which.
  const char* text = nullptr;
  if ((err == NATS_NOT_PERMITTED || err == NATS_CONNECTION_AUTH_FAILED) &&
      natsConnection_GetLastError(nc, &text) == err && text && *text)
    what = text;
  Events::post(closure, [err, what = std::move(what)](NatsLink& link) {
    if (auto hook = link.hooks_.onError) hook(err, what);
  });
}

}  // namespace transport
