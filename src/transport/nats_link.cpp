#include "transport/nats_link.hpp"

#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace mbus {

namespace {

constexpr int64_t kConnectTimeoutMs = 2000;
// A server that stops answering is noticed after three missed PINGs, in
// 6 to 8 s (a server that dies closes the socket and is noticed at once).
// Shorter would also drop a connection whose loop is merely busy.
constexpr int64_t kPingIntervalMs = 2000;
constexpr int kMaxPingsOut = 3;
constexpr int64_t kFirstRetryMs = 100, kMaxRetryMs = 2000;

enum : unsigned { kDisconnected = 1, kReconnected = 2, kClosed = 4, kError = 8 };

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

// What libnats' callback thread hands to the loop. It outlives the link when
// libnats still owes it its "closed" callback: that callback frees it.
struct NatsMailbox {
  std::mutex mu;
  int fd = -1;
  bool orphan = false;
  bool closedSeen = false;
  unsigned events = 0;
  std::string closedWhy;
  std::vector<std::string> errors;

  static void post(void* closure, unsigned event, std::string text) {
    auto* mb = static_cast<NatsMailbox*>(closure);
    std::unique_lock lock(mb->mu);
    if (event == kClosed) mb->closedSeen = true;
    if (mb->orphan) {
      if (event != kClosed) return;
      lock.unlock();
      delete mb;
      return;
    }
    mb->events |= event;
    if (event == kClosed) mb->closedWhy = std::move(text);
    if (event == kError && mb->errors.size() < 16) mb->errors.push_back(std::move(text));
    const uint64_t one = 1;
    if (mb->fd >= 0 && write(mb->fd, &one, sizeof one) < 0) {
      // The counter cannot overflow in practice; a failed wake-up only
      // delays the report to the next one.
    }
  }
  static void onDisconnected(natsConnection*, void* closure) { post(closure, kDisconnected, {}); }
  static void onReconnected(natsConnection*, void* closure) { post(closure, kReconnected, {}); }
  static void onClosed(natsConnection* nc, void* closure) {
    const char* text = nullptr;
    natsConnection_GetLastError(nc, &text);
    post(closure, kClosed, text ? text : "");
  }
  static void onError(natsConnection*, natsSubscription*, natsStatus err, void* closure) {
    post(closure, kError, natsStatus_GetText(err));
  }
};

NatsLink::NatsLink(ThinRunner& loop) : loop_(loop), loopThread_(std::this_thread::get_id()) {}

std::shared_ptr<NatsLink> NatsLink::connect(ThinRunner& loop, const NatsUrl& url,
                                            const std::string& name, Hooks hooks,
                                            std::string& error, bool noResponders) {
  std::shared_ptr<NatsLink> link(new NatsLink(loop));
  link->hooks_ = std::move(hooks);
  link->innerEp_ = epoll_create1(EPOLL_CLOEXEC);
  link->mailboxFd_ = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (link->innerEp_ < 0 || link->mailboxFd_ < 0) {
    error = std::string(link->innerEp_ < 0 ? "epoll_create1" : "eventfd") + ": " + strerror(errno);
    return nullptr;
  }
  link->mailbox_ = new NatsMailbox;
  link->mailbox_->fd = link->mailboxFd_;
  NatsLink* self = link.get();
  loop.addSocket(link->innerEp_, EV_READ, [self](int, unsigned) { self->onSocketEvents(); });
  loop.addSocket(link->mailboxFd_, EV_READ, [self](int, unsigned) { self->onMailbox(); });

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
  NatsMailbox* mb = link->mailbox_;
  if (s == NATS_OK) s = natsOptions_SetDisconnectedCB(opts, NatsMailbox::onDisconnected, mb);
  if (s == NATS_OK) s = natsOptions_SetReconnectedCB(opts, NatsMailbox::onReconnected, mb);
  if (s == NATS_OK) s = natsOptions_SetClosedCB(opts, NatsMailbox::onClosed, mb);
  if (s == NATS_OK) s = natsOptions_SetErrorHandler(opts, NatsMailbox::onError, mb);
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
    // No callback was posted for a connection that never came up.
    link->closed_ = true;
    loop.removeSocket(link->innerEp_);
    loop.removeSocket(link->mailboxFd_);
    ::close(link->innerEp_);
    ::close(link->mailboxFd_);
    link->innerEp_ = link->mailboxFd_ = -1;
    delete link->mailbox_;
    link->mailbox_ = nullptr;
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

void NatsLink::scheduleWrite() {
  if (writeQueued_) return;
  writeQueued_ = true;
  // Every publish of this pass leaves in one write.
  loop_.defer([weak = weak_from_this()] {
    if (auto self = weak.lock()) {
      self->writeQueued_ = false;
      self->writeNow();
    }
  });
}

void NatsLink::close(int limitMs) {
  if (closed_) return;
  closed_ = true;
  if (nc_) {
    writeNow();
    const uint64_t deadline = ThinRunner::monotonicMs() + uint64_t(limitMs > 0 ? limitMs : 0);
    while (buffered() > 0 && connected() && ThinRunner::monotonicMs() < deadline) {
      loop_.runOnce(10);
      writeNow();
    }
  }
  bool freeMailbox = false;
  {
    std::lock_guard lock(mailbox_->mu);
    mailbox_->fd = -1;
    // With the connection already closed no callback is owed any more.
    if (mailbox_->closedSeen || !nc_)
      freeMailbox = true;
    else
      mailbox_->orphan = true;
  }
  if (freeMailbox) delete mailbox_;
  mailbox_ = nullptr;
  loop_.removeSocket(mailboxFd_);
  ::close(mailboxFd_);
  mailboxFd_ = -1;
  if (nc_) natsConnection_Destroy(nc_);
  nc_ = nullptr;
  loop_.removeSocket(innerEp_);
  ::close(innerEp_);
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
    self->scheduleWrite();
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

void NatsLink::onMailbox() {
  uint64_t count;
  while (read(mailboxFd_, &count, sizeof count) == sizeof count) {
  }
  unsigned events;
  std::string closedWhy;
  std::vector<std::string> errors;
  {
    std::lock_guard lock(mailbox_->mu);
    events = mailbox_->events;
    mailbox_->events = 0;
    closedWhy = std::move(mailbox_->closedWhy);
    errors.swap(mailbox_->errors);
  }
  for (const auto& e : errors)
    if (hooks_.onError) hooks_.onError(e);
  // A disconnect and the reconnect after it may arrive together: report
  // them in the order they happened.
  if ((events & kDisconnected) && hooks_.onDisconnected)
    hooks_.onDisconnected(lastError("disconnected from the server"));
  if ((events & kReconnected) && hooks_.onReconnected) hooks_.onReconnected();
  if ((events & kClosed) && hooks_.onClosed)
    hooks_.onClosed(closedWhy.empty() ? "connection closed" : closedWhy);
}

}  // namespace mbus
