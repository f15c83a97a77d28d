// The real server path of the unix transport: an in-process Looper with a
// UnixServer, and a client socket that writes the fuzz input and closes.
// The loop runs until the server has dropped the client. Checked: every
// reply is a well-formed frame; there is exactly one reply for each frame
// the server can answer (a command, or a bad message whose FLD_SEQ can be
// found), in order, each with its request's FLD_SEQ; nothing else.
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <memory>
#include <optional>
#include <streambuf>
#include <string>
#include <string_view>
#include <vector>

#include "mbus/codec.hpp"
#include "mbus/looper.hpp"
#include "mbus/message.hpp"
#include "mbus/reserved.hpp"
#include "quiet_output.hpp"
#include "transport/unix/frame.hpp"
#include "transport/unix/unix_transport.hpp"

namespace {

// Answers every command at once with a success that echoes its code.
class EchoLooper : public mbus::Looper {
 public:
  EchoLooper() : mbus::Looper(0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0) {}
  void handleCmd(const mbus::message& msg, unsigned) override {
    mbus::message reply;
    reply.insert<mbus::u32_id>(mbus::FLD_CMD, msg.get<mbus::u32_id>(mbus::FLD_CMD));
    replyMessage(msg, std::move(reply));
  }
};

struct Server {
  EchoLooper looper;
  std::string dir;
  std::string path;
  std::unique_ptr<transport::UnixServer> server;
};

Server& server() {
  static Server* s = [] {
    auto* s = new Server;
    char tmpl[] = "/tmp/sonde-fuzz-XXXXXX";
    if (!mkdtemp(tmpl)) std::abort();
    s->dir = tmpl;
    s->path = s->dir + "/bus.sock";
    std::string error;
    s->server = transport::UnixServer::listen(s->looper, s->path, error);
    if (!s->server) {
      std::cerr << "unix_server_fuzz: " << error << "\n";
      std::abort();
    }
    std::atexit([] {
      unlink(server().path.c_str());
      rmdir(server().dir.c_str());
    });
    return s;
  }();
  return *s;
}

// The replies the server owes for stream: one per frame before any frame too
// large, if it decodes with a command or its FLD_SEQ can be found. Each is
// the FLD_SEQ it must carry (or none).
std::vector<std::optional<uint32_t>> owed(std::string_view stream) {
  std::vector<std::optional<uint32_t>> out;
  transport::FrameReader reader;
  reader.append(stream.data(), stream.size());
  std::string_view body;
  while (reader.next(body) == transport::FrameReader::Status::Frame) {
    mbus::message msg;
    const bool good =
        !mbus::decodeMessage(reinterpret_cast<const uint8_t*>(body.data()), body.size(), msg) &&
        msg.has(mbus::FLD_CMD);
    if (good) {
      const mbus::Field* seq = msg.find(mbus::FLD_SEQ);
      out.push_back(seq ? std::optional<uint32_t>(seq->num) : std::nullopt);
    } else if (auto seq = mbus::findSequence(body)) {
      out.push_back(seq);
    }
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  silenceStandardOutput();
  Server& s = server();
  // Small enough for the socket buffers both ways: the client writes it all
  // before the loop runs, and reads the replies after.
  if (size > 8192) return 0;

  const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, s.path.c_str(), s.path.size() + 1);
  if (fd < 0 || connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) < 0) std::abort();
  if (size && send(fd, data, size, MSG_NOSIGNAL) != static_cast<ssize_t>(size)) std::abort();
  shutdown(fd, SHUT_WR);

  // Accept, read, answer, see the end of the stream, drop: a few passes.
  bool seen = false;
  for (int pass = 0; pass < 1000; ++pass) {
    s.looper.runOnce(0);
    if (s.server->clientCount() > 0) seen = true;
    if (seen && s.server->clientCount() == 0) break;
  }
  if (!seen || s.server->clientCount() != 0) std::abort();  // the client was never let go

  std::string replies;
  char buf[65536];
  for (ssize_t n; (n = recv(fd, buf, sizeof buf, MSG_DONTWAIT)) > 0;) replies.append(buf, n);
  close(fd);

  const auto expected = owed(std::string_view(reinterpret_cast<const char*>(data), size));
  transport::FrameReader reader;
  reader.append(replies.data(), replies.size());
  std::string_view body;
  size_t i = 0;
  while (reader.next(body) == transport::FrameReader::Status::Frame) {
    mbus::message reply;
    if (mbus::decodeMessage(reinterpret_cast<const uint8_t*>(body.data()), body.size(), reply))
      std::abort();                          // the server wrote a frame it cannot read back
    if (i >= expected.size()) std::abort();  // a reply nothing asked for
    const mbus::Field* seq = reply.find(mbus::FLD_SEQ);
    if (expected[i] ? !seq || seq->num != *expected[i] : seq != nullptr) std::abort();
    ++i;
  }
  if (reader.buffered() != 0 || i != expected.size()) std::abort();  // lost or cut replies
  return 0;
}
