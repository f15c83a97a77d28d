/*
 * Serves and uses the local bus over a unix stream socket, with each message carried as one
 * length-prefixed frame. UnixServer owns the listening socket and a map of UnixServerConnection
 * objects keyed by descriptor. Each connection reads frames, decodes them and passes them to the
 * Looper with a Route attached. Replies come back through Route::deliver into the connection's
 * output buffer, which a deferred flush writes once per loop pass. UnixClient is the other end: it
 * stamps each request with FLD_SEQ, keeps the callback in waiting_, and matches incoming replies
 * by that number.
 */
#include "transport/unix_transport.hpp"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <iostream>
#include <vector>

#include "mbus/codec.hpp"
#include "mbus/errors.hpp"
#include "mbus/reserved.hpp"

namespace mbus {

namespace {

constexpr size_t kReadChunk = 64 * 1024;
constexpr int kAcceptsPerWake = 64;
constexpr uint32_t kAcceptPauseUnits = 10;  // 100 ms

// The address is zeroed first, so a path shorter than sun_path always ends in a NUL; a path that
// fills sun_path exactly is rejected because it would leave no room for one.
bool fillAddress(const std::string& path, sockaddr_un& addr, std::string& error) {
  addr = {};
  addr.sun_family = AF_UNIX;
  if (path.empty() || path.size() >= sizeof addr.sun_path) {
    error = "socket path must be 1 to " + std::to_string(sizeof addr.sun_path - 1) + " bytes";
    return false;
  }
  memcpy(addr.sun_path, path.data(), path.size());
  return true;
}

// Writes as much of out[start..] as the socket takes; false on a hard error.
bool writeSome(int fd, const std::string& out, size_t& start) {
  // send returning 0, or any errno other than EINTR, EAGAIN or EWOULDBLOCK, is a hard error. A
  // full socket returns true with start part-way along, and the caller then waits for EV_WRITE.
  while (start < out.size()) {
    ssize_t n = ::send(fd, out.data() + start, out.size() - start, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) {
      start += static_cast<size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
  }
  return true;
}

// With start 70000 in a 100000-byte buffer, the written 70000 bytes are erased, leaving 30000
// bytes and start 0. Below 65537 the written prefix stays and only the offset moves, which avoids
// shifting bytes on every partial write.
void compact(std::string& out, size_t& start) {
  if (start == out.size()) {
    out.clear();
    start = 0;
  } else if (start > 65536) {
    out.erase(0, start);
    start = 0;
  }
}

}  // namespace

// One accepted client. Replies find it through a route holding a weak
// reference: once the client is gone they are dropped.
class UnixServerConnection : public std::enable_shared_from_this<UnixServerConnection> {
 public:
  UnixServerConnection(UnixServer& server, Looper& looper, int fd, uint64_t id, uint32_t perms)
      : server_(server), looper_(looper), fd_(fd), id_(id), permissions_(perms) {}
  ~UnixServerConnection() {
    looper_.removeSocket(fd_);
    ::close(fd_);
  }

  void start();
  void queue(const message& request, message&& reply);
  // Pushes out queued replies; used once more when the service stops.
  void flush();
  int fd() const { return fd_; }

 private:
  class Route : public ReplyRoute {
   public:
    Route(std::weak_ptr<UnixServerConnection> c, uint32_t perms)
        : conn_(std::move(c)), perms_(perms) {}
    void deliver(const message& request, message&& reply) override {
      // The weak reference means a reply produced after the client was dropped is silently
      // discarded, and no dead connection is touched.
      if (auto c = conn_.lock()) c->queue(request, std::move(reply));
    }
    uint32_t permissions() const override { return perms_; }

   private:
    std::weak_ptr<UnixServerConnection> conn_;
    uint32_t perms_;
  };

  void onEvents(unsigned events);
  void readFrames();
  void handleFrame(std::string_view body);
  void disconnect(const std::string& why);
  void setWriteInterest(bool on);

  UnixServer& server_;
  Looper& looper_;
  int fd_;
  uint64_t id_;
  uint32_t permissions_;
  std::shared_ptr<Route> route_;
  FrameReader in_;
  std::string out_;
  size_t outStart_ = 0;
  bool flushQueued_ = false;
  bool writeArmed_ = false;
  bool closed_ = false;
};

void UnixServerConnection::start() {
  // The Route is made here and not in the constructor because weak_from_this is empty until a
  // shared_ptr owns the object. start must therefore run after make_shared.
  route_ = std::make_shared<Route>(weak_from_this(), permissions_);
  looper_.addSocket(fd_, EV_READ, [this](int, unsigned ev) { onEvents(ev); });
}

void UnixServerConnection::onEvents(unsigned events) {
  // The server may drop this connection while it handles its own event.
  auto self = shared_from_this();
  // Writing goes first, so a flush that fails and sets closed_ stops the read below.
  if (events & EV_WRITE) flush();
  if (!closed_ && (events & EV_READ)) readFrames();
}

void UnixServerConnection::readFrames() {
  char buf[kReadChunk];
  ssize_t n = ::recv(fd_, buf, sizeof buf, MSG_DONTWAIT);
  // Zero bytes (peer closed) and every other error both end the connection without a log line.
  if (n < 0 && (errno == EAGAIN || errno == EINTR)) return;
  if (n <= 0) return disconnect("");
  in_.append(buf, static_cast<size_t>(n));
  std::string_view body;
  // A frame handler may close this connection, for example by a reply past the output bound; the
  // loop checks closed_ before taking the next frame.
  while (!closed_) {
    switch (in_.next(body)) {
      case FrameReader::Status::NeedMore:
        return;
      case FrameReader::Status::TooLarge:
        // The stream cannot be resynchronised past a frame we will not read.
        return disconnect("frame of " + std::to_string(in_.announced()) + " bytes exceeds " +
                          std::to_string(kMaxFrame));
      case FrameReader::Status::Frame:
        handleFrame(body);
        break;
    }
  }
}

void UnixServerConnection::handleFrame(std::string_view body) {
  message msg;
  auto error = decodeMessage(reinterpret_cast<const uint8_t*>(body.data()), body.size(), msg);
  if (!error && !msg.has(FLD_CMD)) error = "missing command field";
  if (error) {
    // When decoding fails, the raw bytes are still searched for a sequence number, so the client's
    // waiting request gets an ERR_BAD_MESSAGE reply and does not hang. Without a sequence number
    // the error is only logged.
    auto seq = findSequence(body);
    if (!seq) {
      std::cout << "unix: client " << id_ << ": bad message: " << *error << std::endl;
      return;
    }
    message request;
    request.insert<u32_id>(FLD_SEQ, *seq);
    queue(request, errorMsg(ERR_BAD_MESSAGE, "bad message: " + *error));
    return;
  }
  msg.setRoute(route_);
  looper_.dispatchMessage(msg);
}

void UnixServerConnection::queue(const message& request, message&& reply) {
  if (closed_) return;
  // The sequence number is copied only when the request holds it as a U32; otherwise the reply
  // goes out uncorrelated.
  if (const Field* seq = request.find(FLD_SEQ); seq && seq->type == FieldType::U32)
    reply.insert<u32_id>(FLD_SEQ, seq->num);
  appendFrame(reply, out_);
  // Past kMaxPendingOutput (8 MiB) unwritten bytes, closed_ is set at once, so later replies are
  // dropped and reading stops. The drop itself runs from the loop, with self keeping the object
  // alive until then.
  if (out_.size() - outStart_ > kMaxPendingOutput) {
    // Deferred: the reply may be queued from inside another client's handler.
    auto self = shared_from_this();
    looper_.defer([self] {
      self->disconnect("pending output exceeds " + std::to_string(kMaxPendingOutput) + " bytes");
    });
    closed_ = true;
    return;
  }
  // One write per pass carries every reply queued during it.
  if (!flushQueued_ && !writeArmed_) {
    flushQueued_ = true;
    looper_.defer([self = shared_from_this()] {
      self->flushQueued_ = false;
      self->flush();
    });
  }
}

void UnixServerConnection::flush() {
  if (fd_ < 0) return;
  if (!writeSome(fd_, out_, outStart_)) {
    // A failure after closed_ is already set does not disconnect a second time.
    if (!closed_) disconnect("");
    return;
  }
  compact(out_, outStart_);
  setWriteInterest(outStart_ < out_.size());
}

void UnixServerConnection::setWriteInterest(bool on) {
  // A closed connection no longer changes its looper registration.
  if (on == writeArmed_ || closed_) return;
  writeArmed_ = on;
  looper_.changeSocket(fd_, on ? EV_READ | EV_WRITE : EV_READ);
}

void UnixServerConnection::disconnect(const std::string& why) {
  if (!why.empty())
    std::cout << "unix: client " << id_ << ": " << why << ", disconnected" << std::endl;
  closed_ = true;
  // Erasing the map entry may release the last shared_ptr. The destructor then unregisters and
  // closes the descriptor, unless an event handler or deferred call still holds self.
  server_.drop(fd_);
}

std::unique_ptr<UnixServer> UnixServer::listen(Looper& looper, const std::string& path,
                                               std::string& error) {
  sockaddr_un addr;
  if (!fillAddress(path, addr, error)) return nullptr;
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    error = sysctlErrorStr("socket", errno);
    return nullptr;
  }
  // A socket file left by a service that died is removed; one that still
  // answers belongs to a running service and is left alone.
  int probe = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (probe >= 0) {
    const bool live = ::connect(probe, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    ::close(probe);
    if (live) {
      ::close(fd);
      error = path + " is in use by another service";
      return nullptr;
    }
  }
  unlink(path.c_str());
  // With umask 0117, bind creates the socket file with 0777 & ~0117 = 0660, so there is no moment
  // when it is wider. The chmod below then sets the same mode explicitly.
  const mode_t old = umask(0117);  // socket file mode 0660
  const int rc = bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  umask(old);
  if (rc < 0 || ::listen(fd, SOMAXCONN) < 0) {
    error = sysctlErrorStr(rc < 0 ? "bind" : "listen", errno);
    ::close(fd);
    return nullptr;
  }
  chmod(path.c_str(), 0660);
  auto server = std::unique_ptr<UnixServer>(new UnixServer(looper, fd, path));
  // The raw pointer is valid while the server exists, because close removes this registration
  // before the object goes.
  looper.addSocket(fd, EV_READ, [s = server.get()](int, unsigned) { s->acceptClients(); });
  return server;
}

UnixServer::UnixServer(Looper& looper, int fd, std::string path)
    : looper_(looper), listenFd_(fd), path_(std::move(path)) {}

UnixServer::~UnixServer() {
  close();
  clients_.clear();
}

void UnixServer::close() {
  // The listening descriptor doubles as the closed flag, so close is idempotent. Clients are left
  // in clients_ here and are released by the destructor.
  if (listenFd_ < 0) return;
  looper_.removeSocket(listenFd_);
  ::close(listenFd_);
  listenFd_ = -1;
  unlink(path_.c_str());
  resumeAccept_ = Timer();
  // Replies answered while stopping still go out, if the clients take them.
  // A flush that meets a broken socket drops its client from clients_, so
  // walk a copy.
  std::vector<std::shared_ptr<UnixServerConnection>> conns;
  // The shared_ptr copies keep each connection alive while flush may drop it from clients_.
  for (auto& [fd, conn] : clients_) conns.push_back(conn);
  for (auto& conn : conns) conn->flush();
}

void UnixServer::drop(int fd) {
  clients_.erase(fd);
}

void UnixServer::pauseAccepting() {
  // On a level-triggered set a listener that cannot accept stays readable:
  // stop watching it for a moment instead of spinning.
  looper_.changeSocket(listenFd_, 0);
  resumeAccept_ = Timer(kAcceptPauseUnits, [this] { looper_.changeSocket(listenFd_, EV_READ); });
}

void UnixServer::acceptClients() {
  // At most 64 accepts run per wake, so a burst cannot hold the loop. Any connections left over
  // keep the listener readable for the next pass.
  for (int i = 0; i < kAcceptsPerWake; ++i) {
    int fd = accept4(listenFd_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) {
      // Kept before the line is written: the output may change errno.
      const int err = errno;
      if (err == EAGAIN || err == EINTR || err == ECONNABORTED) return;
      std::cout << "unix: " << sysctlErrorStr("accept", err) << std::endl;
      // These errors mean a lack of descriptors or memory, which retrying at once would not cure.
      if (err == EMFILE || err == ENFILE || err == ENOBUFS || err == ENOMEM) pauseAccepting();
      return;
    }
    ucred cred{};
    socklen_t len = sizeof cred;
    uint32_t perms = 0;
    // Only root or the service's own effective uid get ALL_PERMISSIONS. Any other peer, or a
    // failed credentials lookup, gets 0.
    if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) == 0 &&
        (cred.uid == 0 || cred.uid == geteuid()))
      perms = ALL_PERMISSIONS;
    auto conn = std::make_shared<UnixServerConnection>(*this, looper_, fd, nextClientId_++, perms);
    // A descriptor stays open until its connection is destroyed, so no two live connections share
    // a key.
    clients_[fd] = conn;
    conn->start();
  }
}

// --- client side ---

std::unique_ptr<UnixClient> UnixClient::connect(const std::string& path, std::string& error) {
  sockaddr_un addr;
  if (!fillAddress(path, addr, error)) return nullptr;
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    error = sysctlErrorStr("socket", errno);
    return nullptr;
  }
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) < 0) {
    error = sysctlErrorStr("connect " + path, errno);
    ::close(fd);
    return nullptr;
  }
  // connect runs blocking, so the connection is complete before the descriptor becomes
  // non-blocking for the loop.
  fcntl(fd, F_SETFL, O_NONBLOCK);
  return std::unique_ptr<UnixClient>(new UnixClient(fd));
}

UnixClient::UnixClient(int fd) : fd_(fd) {
  getRunner()->addSocket(fd_, EV_READ, [this](int, unsigned ev) { onEvents(ev); });
}

UnixClient::~UnixClient() {
  if (fd_ >= 0) {
    getRunner()->removeSocket(fd_);
    ::close(fd_);
  }
}

void UnixClient::send(message msg, ReplyFn onReply) {
  if (!lost_.empty()) {
    // Once the connection is lost, the callback runs at once, inside send, with the stored reason.
    if (onReply) onReply(errorMsg(ERR_BUS_LOST, lost_));
    return;
  }
  const uint32_t seq = nextSeq_++;
  msg.insert<u32_id>(FLD_SEQ, seq);
  // A request sent without a callback is not remembered. Its reply is then uncorrelated and is
  // logged only if it is an error.
  if (onReply) waiting_.emplace(seq, std::move(onReply));
  appendFrame(msg, out_);
  if (!flushQueued_ && !writeArmed_) {
    flushQueued_ = true;
    getRunner()->defer([this] {
      flushQueued_ = false;
      flush();
    });
  }
}

void UnixClient::flush() {
  if (fd_ < 0) return;
  if (!writeSome(fd_, out_, outStart_)) return lose(sysctlErrorStr("send", errno));
  compact(out_, outStart_);
  const bool want = outStart_ < out_.size();
  if (want != writeArmed_) {
    writeArmed_ = want;
    getRunner()->changeSocket(fd_, want ? EV_READ | EV_WRITE : EV_READ);
  }
}

void UnixClient::onEvents(unsigned events) {
  if (events & EV_WRITE) flush();
  if (fd_ < 0 || !(events & EV_READ)) return;
  char buf[kReadChunk];
  ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
  if (n < 0 && (errno == EAGAIN || errno == EINTR)) return;
  if (n <= 0) return lose(n == 0 ? "service closed the connection" : sysctlErrorStr("recv", errno));
  in_.append(buf, static_cast<size_t>(n));
  std::string_view body;
  for (;;) {
    auto st = in_.next(body);
    if (st == FrameReader::Status::NeedMore) return;
    if (st == FrameReader::Status::TooLarge) return lose("reply frame too large");
    message reply;
    if (auto err =
            decodeMessage(reinterpret_cast<const uint8_t*>(body.data()), body.size(), reply)) {
      std::cerr << "sonde: undecodable reply: " << *err << std::endl;
      continue;
    }
    // A reply without FLD_SEQ, or whose number is unknown, finds no entry here.
    auto it = waiting_.find(reply.get<u32_id>(FLD_SEQ));
    if (it == waiting_.end()) {
      if (reply.get<u32_id>(FLD_STATUS) != STATUS_OK)
        std::cerr << "sonde: uncorrelated reply: " << reply.get<string_id>(FLD_ERR_TEXT)
                  << std::endl;
      continue;
    }
    // The entry is erased before the callback runs, so a send from inside the callback sees a
    // consistent map.
    ReplyFn fn = std::move(it->second);
    waiting_.erase(it);
    fn(std::move(reply));
    // The callback may have led to lose, which closes the descriptor; reading stops there.
    if (fd_ < 0) return;
  }
}

void UnixClient::lose(const std::string& why) {
  if (fd_ >= 0) {
    getRunner()->removeSocket(fd_);
    ::close(fd_);
    fd_ = -1;
  }
  // lost_ is set before the callbacks run, so any send they make is answered immediately with the
  // same error.
  lost_ = "bus connection lost: " + why;
  out_.clear();
  outStart_ = 0;
  // Every request in flight is answered now, not left to hang.
  auto waiting = std::move(waiting_);
  waiting_.clear();
  for (auto& [seq, fn] : waiting) fn(errorMsg(ERR_BUS_LOST, lost_));
}

}  // namespace mbus
