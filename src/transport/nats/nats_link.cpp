#include "transport/nats/nats_link.hpp"

#include <sys/epoll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <vector>

#include "mbus/errors.hpp"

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

}  // namespace

NatsLink::NatsLink(mbus::ThinRunner& loop) : loop_(loop), loopThread_(std::this_thread::get_id()) {
  writeSoon_.setFunction([this] { writeNow(); });
}

std::unique_ptr<NatsLink> NatsLink::connect(mbus::ThinRunner& loop, const NatsUrl& url,
                                            const std::string& name, Hooks hooks,
                                            std::string& error, bool noResponders) {
  std::unique_ptr<NatsLink> link(new NatsLink(loop));
  link->hooks_ = std::move(hooks);
  link->innerEp_ = epoll_create1(EPOLL_CLOEXEC);
  if (link->innerEp_ < 0) {
    error = mbus::sysctlErrorStr("epoll_create1", errno);
    return nullptr;
  }
  NatsLink* self = link.get();
  if (auto err = link->innerWatch_.start(loop, link->innerEp_, mbus::EV_READ,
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
  if (s == NATS_OK) s = natsOptions_SetEventLoop(opts, self, attachCb, readCb, writeCb, detachCb);
  if (s == NATS_OK) s = natsOptions_SetAllowReconnect(opts, true);
  if (s == NATS_OK) s = natsOptions_SetMaxReconnect(opts, -1);
  if (s == NATS_OK) s = natsOptions_SetCustomReconnectDelay(opts, reconnectDelay, nullptr);
  if (s == NATS_OK) s = natsOptions_SetPingInterval(opts, kPingIntervalMs);
  if (s == NATS_OK) s = natsOptions_SetMaxPingsOut(opts, kMaxPingsOut);
  if (s == NATS_OK) s = natsOptions_DisableNoResponders(opts, !noResponders);
  // Inboxes libnats makes itself stay inside what the user may read too.
  if (s == NATS_OK && !url.inbox.empty())
    s = natsOptions_SetCustomInboxPrefix(opts, url.inbox.c_str());
  Closure* events = Closure::make(loop, link->target_);
  if (s == NATS_OK) s = natsOptions_SetDisconnectedCB(opts, disconnectedCb, events);
  if (s == NATS_OK) s = natsOptions_SetReconnectedCB(opts, reconnectedCb, events);
  if (s == NATS_OK) s = natsOptions_SetClosedCB(opts, closedCb, events);
  if (s == NATS_OK) s = natsOptions_SetErrorHandler(opts, errorCb, events);
  if (const char* creds = getenv("SONDE_NATS_CREDS"); s == NATS_OK && creds && *creds) {
    s = natsOptions_SetUserCredentialsFromFiles(opts, creds, nullptr);
    if (s != NATS_OK) error = "SONDE_NATS_CREDS " + std::string(creds) + ": " + statusText(s);
  }
  if (url.tls && s == NATS_OK) {
    s = natsOptions_SetSecure(opts, true);
    if (const char* ca = getenv("SONDE_NATS_CA"); s == NATS_OK && ca && *ca) {
      s = natsOptions_LoadCATrustedCertificates(opts, ca);
      if (s != NATS_OK) error = "SONDE_NATS_CA " + std::string(ca) + ": " + statusText(s);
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
    Closure::release(events);
    return nullptr;
  }
  return link;
}

NatsLink::~NatsLink() {
  close(0);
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
    std::lock_guard lock(ioMu_);
    setInterest(readOn_, true);
  }
}

void NatsLink::close(int limitMs) {
  if (closed_) return;
  closed_ = true;
  if (nc_) {
    writeNow();
    const uint64_t deadline = mbus::ThinRunner::monotonicMs() + uint64_t(limitMs > 0 ? limitMs : 0);
    while (buffered() > 0 && connected() && mbus::ThinRunner::monotonicMs() < deadline) {
      loop_.runOnce(10);
      writeNow();
    }
  }
  writeSoon_.cancel();
  // Its closed event still comes, on libnats' thread, and finds no link.
  if (nc_) natsConnection_Destroy(nc_);
  nc_ = nullptr;
  innerWatch_.stop();
  if (innerEp_ >= 0) ::close(innerEp_);
  innerEp_ = -1;
}

void NatsLink::setInterest(bool read, bool write) {
  const bool changed = read != readOn_ || write != writeOn_;
  readOn_ = read;
  writeOn_ = write;
  if (sock_ < 0 || !changed) return;
  epoll_event ev{};
  ev.events = (read ? uint32_t(EPOLLIN) : 0u) | (write ? uint32_t(EPOLLOUT) : 0u);
  ev.data.fd = sock_;
  // Fails harmlessly when libnats has closed the socket already.
  epoll_ctl(innerEp_, EPOLL_CTL_MOD, sock_, &ev);
}

natsStatus NatsLink::attachCb(void** userData, void* loop, natsConnection*, natsSock sock) {
  auto* self = static_cast<NatsLink*>(loop);
  std::lock_guard lock(self->ioMu_);
  self->sock_ = sock;
  self->readOn_ = true;
  self->writeOn_ = false;
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.fd = sock;
  if (epoll_ctl(self->innerEp_, EPOLL_CTL_ADD, sock, &ev) < 0 &&
      (errno != EEXIST || epoll_ctl(self->innerEp_, EPOLL_CTL_MOD, sock, &ev) < 0))
    return NATS_SYS_ERROR;
  *userData = self;
  return NATS_OK;
}

natsStatus NatsLink::readCb(void* userData, bool add) {
  auto* self = static_cast<NatsLink*>(userData);
  std::lock_guard lock(self->ioMu_);
  self->setInterest(add, self->writeOn_);
  return NATS_OK;
}

natsStatus NatsLink::writeCb(void* userData, bool add) {
  auto* self = static_cast<NatsLink*>(userData);
  if (add && self->onLoopThread()) {
    // Our own publishes: written at the end of the pass, no EPOLLOUT.
    self->writeSoon_.schedule(self->loop_);
    return NATS_OK;
  }
  std::lock_guard lock(self->ioMu_);
  self->setInterest(self->readOn_, add);
  return NATS_OK;
}

natsStatus NatsLink::detachCb(void* userData) {
  auto* self = static_cast<NatsLink*>(userData);
  std::lock_guard lock(self->ioMu_);
  self->sock_ = -1;
  self->readOn_ = self->writeOn_ = false;
  return NATS_OK;
}

void NatsLink::onSocketEvents() {
  epoll_event events[4];
  const int n = epoll_wait(innerEp_, events, 4, 0);
  for (int i = 0; i < n && nc_; ++i) {
    if (events[i].events & EPOLLOUT) natsConnection_ProcessWriteEvent(nc_);
    if (events[i].events & (EPOLLIN | EPOLLERR | EPOLLHUP)) natsConnection_ProcessReadEvent(nc_);
  }
  if (hooks_.onInput) hooks_.onInput();
}

void NatsLink::disconnectedCb(natsConnection*, void* closure) {
  Closure::from(closure).post([](NatsLink& link) {
    if (link.hooks_.onDisconnected)
      link.hooks_.onDisconnected(link.lastError("disconnected from the server"));
  });
}

void NatsLink::reconnectedCb(natsConnection*, void* closure) {
  Closure::from(closure).post([](NatsLink& link) {
    if (link.hooks_.onReconnected) link.hooks_.onReconnected();
  });
}

void NatsLink::closedCb(natsConnection* nc, void* closure) {
  const char* text = nullptr;
  natsConnection_GetLastError(nc, &text);
  Closure::from(closure).post([why = std::string(text ? text : "")](NatsLink& link) {
    if (link.hooks_.onClosed) link.hooks_.onClosed(why.empty() ? "connection closed" : why);
  });
  // The connection's last callback.
  Closure::release(closure);
}

void NatsLink::errorCb(natsConnection* nc, natsSubscription*, natsStatus err, void* closure) {
  std::string what = natsStatus_GetText(err);
  // A refused subscribe or publish: the server's text names the subject.
  const char* text = nullptr;
  if (err == NATS_NOT_PERMITTED && natsConnection_GetLastError(nc, &text) == err && text && *text)
    what = text;
  Closure::from(closure).post([what = std::move(what)](NatsLink& link) {
    if (link.hooks_.onError) link.hooks_.onError(what);
  });
}

}  // namespace transport
