#include "transport/unix/unix_transport.hpp"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "mbus/codec.hpp"
#include "mbus/diagnostics.hpp"
#include "mbus/errors.hpp"
#include "mbus/reserved.hpp"
#include "transport/inbound.hpp"

namespace transport {

namespace {

constexpr int kAcceptsPerWake = 64;
constexpr uint32_t kAcceptPauseUnits = 10;  // 100 ms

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

}  // namespace

// One accepted client. Its requests in flight end with it, unanswered (see
// the destructor); one that is not in flight as a request (nothing in the
// service leaves one so) keeps the route, which reaches the stream only while
// the stream exists: a closed stream sends nothing, so its reply is dropped.
//
// A client that shuts down its writing and still reads has not gone: it gets
// the answers to what it sent, and the connection ends once they are
// written. One that closes (or whose socket fails, or that sends or leaves
// unread too much) has gone.
class UnixServerConnection {
 public:
  UnixServerConnection(UnixServer& server, mbus::Looper& looper, int fd, uint64_t id,
                       uint32_t perms)
      : server_(server),
        looper_(looper),
        id_(id),
        tag_("unix: client " + std::to_string(id)),
        stream_(std::make_shared<FramedStream>(looper, fd, kMaxPendingOutput)),
        route_(std::make_shared<Route>(stream_, perms)) {}
  // Destroyed after the pass in which it was dropped, or when the server
  // closes: never inside one of its requests' own handlers, which may be
  // what dropped it (a reply past the output bound).
  ~UnixServerConnection() {
    close();
    // Its requests hold the rest of what it left behind (sockets, timers,
    // ids, its share of the room): nobody is left to read their answers.
    share_->work.cancelAll();
  }

  void start() {
    stream_->keepWritingAfterPeerEnds([this] {
      doneSending_ = true;
      finishIfAnswered();
    });
    stream_->onDrained([this] { finishIfAnswered(); });
    stream_->start([this](std::string_view body) { onFrame(body); },
                   [this](FramedStream::End end, const std::string& detail) {
                     const bool quiet = end == FramedStream::End::PeerClosed ||
                                        end == FramedStream::End::ReadFailed ||
                                        end == FramedStream::End::WriteFailed;
                     server_.drop(*this, quiet ? std::string() : detail);
                   });
  }
  void close() { stream_->close(); }
  // Pushes out queued replies; used once more when the service stops.
  void flush() { stream_->flushNow(); }
  void stopReading() { stream_->stopReading(); }
  bool flushed() const { return stream_->flushed(); }
  uint64_t id() const { return id_; }
  const std::string& tag() const { return tag_; }

 private:
  struct Route : public mbus::ReplyRoute {
    Route(const std::shared_ptr<FramedStream>& s, uint32_t p) : stream(s), perms(p) {}
    void deliver(const mbus::message&, mbus::message&& reply) override {
      if (auto s = stream.lock()) s->send(reply);
    }
    uint32_t permissions() const override { return perms; }
    std::weak_ptr<FramedStream> stream;
    uint32_t perms;
  };

  void onFrame(std::string_view body) {
    receiveMessage(looper_, body, Sender{route_, true, tag_, {}, share_});
  }
  // A client that sends no more is let go once every answer it waits for
  // is written: it reads to the end of the stream.
  void finishIfAnswered() {
    if (doneSending_ && share_->requests == 0 && stream_->flushed()) server_.drop(*this, "");
  }

  UnixServer& server_;
  mbus::Looper& looper_;
  uint64_t id_;
  std::string tag_;
  // Shared only so that the route can tell whether it still exists.
  std::shared_ptr<FramedStream> stream_;
  std::shared_ptr<Route> route_;
  // A connection is one sender: its requests share one part of the room.
  std::shared_ptr<mbus::SenderShare> share_ = std::make_shared<mbus::SenderShare>();
  bool doneSending_ = false;
};

std::unique_ptr<UnixServer> UnixServer::listen(mbus::Looper& looper, const std::string& path,
                                               std::string& error,
                                               const std::optional<SocketGroup>& group) {
  sockaddr_un addr;
  if (!fillAddress(path, addr, error)) return nullptr;
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    error = mbus::sysctlErrorStr("socket", errno);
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
  const mode_t old = umask(0117);  // socket file mode 0660
  const int rc = bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  umask(old);
  if (rc < 0 || ::listen(fd, SOMAXCONN) < 0) {
    error = mbus::sysctlErrorStr(rc < 0 ? "bind" : "listen", errno);
    ::close(fd);
    return nullptr;
  }
  // Only the owner, root and members of its group pass the file's mode.
  if (group && chown(path.c_str(), uid_t(-1), group->gid) < 0) {
    const int err = errno;
    error = "SONDE_ALLOW_GROUP: " + mbus::sysctlErrorStr("chown " + path, err);
    if (err == EPERM) error += " (the service must be root or in group " + group->name + ")";
    ::close(fd);
    unlink(path.c_str());
    return nullptr;
  }
  chmod(path.c_str(), 0660);
  auto server = std::unique_ptr<UnixServer>(new UnixServer(looper, fd, path, group));
  UnixServer* s = server.get();
  if (auto err =
          s->listenWatch_.start(looper, fd, mbus::EV_READ, [s](unsigned) { s->acceptClients(); })) {
    error = *err;
    return nullptr;
  }
  return server;
}

UnixServer::UnixServer(mbus::Looper& looper, int fd, std::string path,
                       std::optional<SocketGroup> group)
    : looper_(looper), listenFd_(fd), path_(std::move(path)), group_(std::move(group)) {}

UnixServer::~UnixServer() {
  close();
  clients_.clear();
}

void UnixServer::stopTaking() {
  if (listenFd_ < 0) return;
  listenWatch_.stop();
  ::close(listenFd_);
  listenFd_ = -1;
  unlink(path_.c_str());
  resumeAccept_ = mbus::Timer();
  for (auto& [id, conn] : clients_) conn->stopReading();
}

bool UnixServer::flushed() const {
  for (const auto& [id, conn] : clients_)
    if (!conn->flushed()) return false;
  return true;
}

void UnixServer::close() {
  if (closed_) return;
  closed_ = true;
  stopTaking();
  // Replies answered while stopping still go out, if the clients take them.
  // A flush that meets a broken socket drops its client from clients_, so
  // walk a copy.
  std::vector<UnixServerConnection*> conns;
  for (auto& [id, conn] : clients_) conns.push_back(conn.get());
  for (UnixServerConnection* conn : conns) conn->flush();
  // Each client sees the end of its stream now, not when the process ends.
  clients_.clear();
}

void UnixServer::drop(UnixServerConnection& conn, const std::string& why) {
  if (!why.empty())
    mbus::remoteDiag("unix disconnect") << conn.tag() << ": " << why << ", disconnected";
  conn.close();
  auto it = clients_.find(conn.id());
  if (it == clients_.end()) return;
  looper_.deleteLater(it->second.release());
  clients_.erase(it);
}

void UnixServer::pauseAccepting() {
  // On a level-triggered set a listener that cannot accept stays readable:
  // stop watching it for a moment instead of spinning.
  listenWatch_.setInterest(0);
  resumeAccept_ =
      mbus::Timer(looper_, kAcceptPauseUnits, [this] { listenWatch_.setInterest(mbus::EV_READ); });
}

void UnixServer::acceptClients() {
  for (int i = 0; i < kAcceptsPerWake; ++i) {
    int fd = accept4(listenFd_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) {
      // Kept before the line is written: the output may change errno.
      const int err = errno;
      if (err == EAGAIN || err == EINTR || err == ECONNABORTED) return;
      mbus::diag() << "unix: " << mbus::sysctlErrorStr("accept", err);
      if (err == EMFILE || err == ENFILE || err == ENOBUFS || err == ENOMEM) pauseAccepting();
      return;
    }
    const uint32_t perms = peerPermissions(fd, group_);
    const uint64_t id = nextClientId_++;
    auto& conn = clients_[id];
    conn = std::make_unique<UnixServerConnection>(*this, looper_, fd, id, perms);
    conn->start();
  }
}

// --- client side ---

std::unique_ptr<UnixClient> UnixClient::connect(mbus::ThinRunner& loop, const std::string& path,
                                                std::string& error) {
  sockaddr_un addr;
  if (!fillAddress(path, addr, error)) return nullptr;
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    error = mbus::sysctlErrorStr("socket", errno);
    return nullptr;
  }
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) < 0) {
    error = mbus::sysctlErrorStr("connect " + path, errno);
    ::close(fd);
    return nullptr;
  }
  fcntl(fd, F_SETFL, O_NONBLOCK);
  return std::unique_ptr<UnixClient>(new UnixClient(loop, fd));
}

// The client's own output is bounded by the requests its caller keeps in
// flight: it is not cut off past a bound, as a slow client of the server is.
UnixClient::UnixClient(mbus::ThinRunner& loop, int fd) : stream_(loop, fd, 0), answers_(loop) {
  stream_.start([this](std::string_view body) { onFrame(body); },
                [this](FramedStream::End end, const std::string& detail) {
                  switch (end) {
                    case FramedStream::End::PeerClosed:
                      return lose("service closed the connection");
                    case FramedStream::End::FrameTooLarge:
                      return lose("reply frame too large");
                    default:
                      return lose(detail);
                  }
                });
}

UnixClient::~UnixClient() = default;

void UnixClient::answer(ReplyFn onReply, mbus::message reply) {
  answers_.push([fn = std::move(onReply), r = std::move(reply)]() mutable { fn(std::move(r)); });
}

void UnixClient::send(mbus::message msg, ReplyFn onReply) {
  if (!lost_.empty()) {
    if (onReply) answer(std::move(onReply), mbus::errorMsg(ERR_BUS_LOST, lost_));
    return;
  }
  const uint32_t seq = nextSeq_++;
  msg.insert<mbus::u32_id>(mbus::FLD_SEQ, seq);
  if (onReply) waiting_.emplace(seq, std::move(onReply));
  stream_.send(msg);
}

void UnixClient::onFrame(std::string_view body) {
  mbus::message reply;
  if (auto err =
          mbus::decodeMessage(reinterpret_cast<const uint8_t*>(body.data()), body.size(), reply)) {
    mbus::diag() << "undecodable reply: " << *err;
    return;
  }
  auto it = waiting_.find(reply.get<mbus::u32_id>(mbus::FLD_SEQ));
  if (it == waiting_.end()) {
    if (reply.get<mbus::u32_id>(mbus::FLD_STATUS) != mbus::STATUS_OK)
      mbus::diag() << "uncorrelated reply: " << reply.get<mbus::string_id>(mbus::FLD_ERR_TEXT);
    return;
  }
  answer(std::move(it->second), std::move(reply));
  waiting_.erase(it);
}

void UnixClient::lose(const std::string& why) {
  lost_ = "bus connection lost: " + why;
  // Every request in flight is answered, not left to hang.
  for (auto& [seq, fn] : waiting_) answer(std::move(fn), mbus::errorMsg(ERR_BUS_LOST, lost_));
  waiting_.clear();
}

}  // namespace transport
