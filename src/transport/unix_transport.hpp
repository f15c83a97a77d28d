#pragma once
// The local bus: a unix stream socket carrying length-framed CBOR messages.
// Many clients, many requests in flight per client, correlated by FLD_SEQ.
#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>

#include "transport/client.hpp"
#include "transport/frame.hpp"
#include "mbus/looper.hpp"
#include "mbus/timer.hpp"

namespace mbus {

// Output a slow client may leave unread before it is disconnected.
inline constexpr size_t kMaxPendingOutput = 8 << 20;

class UnixServerConnection;

class UnixServer : public ServerTransport {
 public:
  static std::unique_ptr<UnixServer> listen(Looper& looper, const std::string& path,
                                            std::string& error);
  ~UnixServer() override;
  void close() override;

  size_t clientCount() const { return clients_.size(); }
  void drop(int fd);

 private:
  UnixServer(Looper& looper, int fd, std::string path);
  void acceptClients();
  void pauseAccepting();

  Looper& looper_;
  int listenFd_;
  std::string path_;
  uint64_t nextClientId_ = 1;
  std::unordered_map<int, std::shared_ptr<UnixServerConnection>> clients_;
  Timer resumeAccept_;
};

class UnixClient : public Client {
 public:
  static std::unique_ptr<UnixClient> connect(const std::string& path, std::string& error);
  ~UnixClient() override;
  void send(message msg, ReplyFn onReply) override;
  bool flushed() const override { return out_.size() == outStart_; }

 private:
  explicit UnixClient(int fd);
  void onEvents(unsigned events);
  void flush();
  void lose(const std::string& why);

  int fd_;
  uint32_t nextSeq_ = 1;
  std::unordered_map<uint32_t, ReplyFn> waiting_;
  FrameReader in_;
  std::string out_;
  size_t outStart_ = 0;
  bool flushQueued_ = false;
  bool writeArmed_ = false;
  std::string lost_;
};

}  // namespace mbus
