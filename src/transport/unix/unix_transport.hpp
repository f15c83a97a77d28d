#pragma once
// The local bus: a unix stream socket carrying length-framed CBOR messages.
// Many clients, many requests in flight per client, correlated by FLD_SEQ.
#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>

#include "mbus/call_queue.hpp"
#include "mbus/io_watch.hpp"
#include "mbus/looper.hpp"
#include "mbus/timer.hpp"
#include "transport/client.hpp"
#include "transport/unix/framed_stream.hpp"
#include "transport/unix/peer_access.hpp"

namespace transport {

// Output a slow client may leave unread before it is disconnected.
inline constexpr size_t kMaxPendingOutput = 8 << 20;

class UnixServerConnection;

class UnixServer : public mbus::ServerTransport {
 public:
  // group: the socket file gets it (mode 0660) and its members every
  // permission bit; the service must be root or in that group.
  static std::unique_ptr<UnixServer> listen(mbus::Looper& looper, const std::string& path,
                                            std::string& error,
                                            const std::optional<SocketGroup>& group = {});
  ~UnixServer() override;
  const char* name() const override { return "unix"; }
  // Closes the listening socket, removes the socket file and reads no more
  // requests from the clients.
  void stopTaking() override;
  // Every client took the replies queued for it (or is gone).
  bool flushed() const override;
  // Writes what the clients take at once, then closes every connection.
  void close() override;

  size_t clientCount() const { return clients_.size(); }
  // Takes the client off the loop at once and destroys it after the pass:
  // one of its own handlers may be running. why: a diagnostic line, if any.
  void drop(UnixServerConnection& conn, const std::string& why);

 private:
  UnixServer(mbus::Looper& looper, int fd, std::string path, std::optional<SocketGroup> group);
  void acceptClients();
  void pauseAccepting();

  mbus::Looper& looper_;
  int listenFd_;
  std::string path_;
  std::optional<SocketGroup> group_;
  mbus::IoWatch listenWatch_;
  uint64_t nextClientId_ = 1;
  std::unordered_map<uint64_t, std::unique_ptr<UnixServerConnection>> clients_;
  mbus::Timer resumeAccept_;
  bool closed_ = false;
};

class UnixClient : public Client {
 public:
  static std::unique_ptr<UnixClient> connect(mbus::ThinRunner& loop, const std::string& path,
                                             std::string& error);
  ~UnixClient() override;
  // Safe from inside a reply callback, and so is destroying the client.
  void send(mbus::message msg, ReplyFn onReply) override;
  bool flushed() const override { return stream_.flushed(); }

 private:
  UnixClient(mbus::ThinRunner& loop, int fd);
  void onFrame(std::string_view body);
  void lose(const std::string& why);
  // onReply gets reply from the loop, after the pass's reading is done.
  void answer(ReplyFn onReply, mbus::message reply);

  FramedStream stream_;
  uint32_t nextSeq_ = 1;
  std::unordered_map<uint32_t, ReplyFn> waiting_;
  std::string lost_;
  mbus::CallQueue answers_;
};

}  // namespace transport
