// The real HTTP endpoint: an HttpServer (no listening socket) on a
// ProbeLooper with a paused clock, so that probes time out at once when
// nothing else is to be done. Each input is written, in up to three pieces,
// into one end of a socketpair whose other end the server serves; then the
// write side is shut and the loop runs until the server closes. Checked: it
// does close within a bounded number of passes (or only a request
// libmicrohttpd itself holds is left), no probe's request is left waiting,
// and what it wrote is a run of whole HTTP/1.x answers.
//
// The process moves into a network namespace of its own first: the targets
// an input names are probed, and must not reach beyond this host.
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <memory>
#include <streambuf>
#include <string>
#include <string_view>

#include "exporter/http_server.hpp"
#include "mbus/clock.hpp"
#include "quiet_output.hpp"
#include "service/probe_looper.hpp"
#include "testkit/net_namespace.hpp"
#include "testkit/temp_dir.hpp"

namespace {

constexpr const char* kModules = R"(modules:
  tcp_ping:
    prober: tcp
    timeout: 2s
    steps:
      - send: "PING\r\n"
        expect: "\\+PONG"
        reject: "^-ERR"
  tcp_banner:
    prober: tcp
    no_initial_send: true
    steps:
      - expect: "^SSH-"
      - send: "quit\r\n"
  udp_echo:
    prober: udp
    timeout: 1s
    steps:
      - send: "hello"
        expect: "^hello$"
  nb:
    prober: netbios
)";

// Passes of the loop an input may take, the clock jumping ahead whenever
// nothing else is to be done, before the server should have closed.
constexpr int kMaxPasses = 500;

[[noreturn]] void fail(const char* what) {
  std::fprintf(stderr, "http_request_fuzz: %s\n", what);
  std::abort();
}

struct Fixture {
  mbus::ManualClock clock;
  ProbeLooper looper;
  testkit::TempDir dir{"sonde-fuzz-http"};
  std::unique_ptr<exporter::HttpServer> server;

  void startServer() {
    server.reset();  // its connections are closed
    exporter::HttpOptions options;
    options.listen = false;
    options.modulesPath = dir.file("modules.yml");
    std::string error;
    server = exporter::HttpServer::start(looper, options, error);
    if (!server) fail(error.c_str());
  }
};

Fixture& fixture() {
  static Fixture* f = [] {
    std::string why;
    if (!testkit::enterNetworkNamespace(why)) fail(why.c_str());
    auto* f = new Fixture;
    f->looper.setClock(&f->clock);
    prepareService(f->looper);
    f->looper.serveInProcess();
    std::ofstream(f->dir.file("modules.yml")) << kModules;
    f->startServer();
    return f;
  }();
  return *f;
}

// Reads what the server wrote so far; false once it has closed.
bool drain(int fd, std::string& out) {
  char buf[65536];
  for (;;) {
    const ssize_t n = recv(fd, buf, sizeof buf, MSG_DONTWAIT);
    if (n > 0) {
      out.append(buf, size_t(n));
      continue;
    }
    return n < 0;  // 0: the end of the stream (errors other than EAGAIN cannot happen here)
  }
}

bool startsWith(std::string_view s, std::string_view prefix) {
  return s.substr(0, prefix.size()) == prefix;
}

// The Content-Length of a header block, or -1 when it has none.
long contentLength(std::string_view headers) {
  for (size_t at = 0; at < headers.size();) {
    size_t end = headers.find("\r\n", at);
    if (end == std::string_view::npos) end = headers.size();
    std::string_view line = headers.substr(at, end - at);
    at = end + 2;
    constexpr std::string_view kName = "content-length:";
    if (line.size() < kName.size()) continue;
    bool same = true;
    for (size_t i = 0; i < kName.size(); ++i)
      same = same && std::tolower(static_cast<unsigned char>(line[i])) == kName[i];
    if (same) return std::strtol(std::string(line.substr(kName.size())).c_str(), nullptr, 10);
  }
  return -1;
}

// True when text is a run of whole answers: each a status line
// "HTTP/1.x NNN ...", headers, and then the body its Content-Length gives,
// or none (after a HEAD request, or with a 1xx, 204 or 304 status).
bool wholeAnswers(std::string_view text) {
  while (!text.empty()) {
    if (text.size() < 13 || !startsWith(text, "HTTP/1.") || (text[7] != '0' && text[7] != '1') ||
        text[8] != ' ')
      return false;
    const std::string_view code = text.substr(9, 3);
    for (char c : code)
      if (!std::isdigit(static_cast<unsigned char>(c))) return false;
    const int status = std::atoi(std::string(code).c_str());
    if (status < 100 || status > 599 || text[12] != ' ') return false;
    const size_t end = text.find("\r\n\r\n");
    if (end == std::string_view::npos) return false;
    const long length = contentLength(text.substr(0, end + 2));
    text.remove_prefix(end + 4);
    if (status < 200 || status == 204 || status == 304) continue;
    if (length < 0) return false;
    // A HEAD answer announces the length but carries no body.
    const bool body = size_t(length) <= text.size() &&
                      (size_t(length) == text.size() || startsWith(text.substr(length), "HTTP/1."));
    if (body) text.remove_prefix(size_t(length));
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  silenceStandardOutput();
  Fixture& f = fixture();
  // What fits in the socket buffer: all of it is written before the server reads.
  if (size > 65536) return 0;

  int ends[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0) fail("socketpair");
  const int client = ends[0];
  if (!f.server->adoptConnection(ends[1])) fail("the server refused a connection");

  // Up to three pieces, cut where the first and the last byte say, with the
  // loop running between them: requests also arrive in parts.
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  size_t cut1 = size ? data[0] % (size + 1) : 0;
  size_t cut2 = size ? cut1 + data[size - 1] % (size - cut1 + 1) : 0;
  std::string answers;
  for (std::string_view piece :
       {input.substr(0, cut1), input.substr(cut1, cut2 - cut1), input.substr(cut2)}) {
    // The server may have closed already, having answered what came so far.
    if (!piece.empty() && send(client, piece.data(), piece.size(), MSG_NOSIGNAL) < 0 &&
        errno != EPIPE && errno != ECONNRESET)
      fail("send");
    for (int pass = 0; pass < 3; ++pass) {
      f.looper.runOnce(0);
      drain(client, answers);
    }
  }
  shutdown(client, SHUT_WR);

  bool open = true;
  for (int pass = 0; open && pass < kMaxPasses; ++pass) {
    f.looper.runOnce(1000);
    open = drain(client, answers);
  }
  if (open) {
    // A probe whose reply never comes would hold its request for ever.
    if (f.server->probesWaiting() != 0) fail("a probe's request was never answered");
    // libmicrohttpd keeps a client that shut its side in the middle of a
    // long header line until the idle timeout, in real time: it reads no
    // further, so never sees the end of the stream. A fresh server drops it.
    f.startServer();
    open = drain(client, answers);
  }
  close(client);
  if (open) fail("the server kept the connection open after the end of the requests");
  if (!wholeAnswers(answers)) {
    std::fprintf(stderr, "answers:\n%.*s\n", int(answers.size() > 2000 ? 2000 : answers.size()),
                 answers.data());
    fail("the server wrote something other than whole HTTP/1.x answers");
  }
  return 0;
}
