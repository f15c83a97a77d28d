#pragma once
// HTTP on the service's own loop (libmicrohttpd in external-epoll mode, no
// threads): /probe runs one command of a module through the inbound road
// and holds its request open until the reply (a target's host name is
// resolved first, on the same loop); /metrics, / and /-/reload.
#include <microhttpd.h>
#include <netinet/in.h>
#include <signal.h>

#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <unordered_set>

#include "exporter/command_metrics.hpp"
#include "exporter/http_metrics.hpp"
#include "exporter/http_modules.hpp"
#include "exporter/http_probe.hpp"
#include "exporter/http_web_config.hpp"
#include "mbus/deferred_call.hpp"
#include "mbus/io_watch.hpp"
#include "mbus/looper.hpp"
#include "mbus/timer.hpp"
#include "net/name_resolver.hpp"

namespace exporter {

struct HttpOptions {
  sockaddr_in address{};
  std::string modulesPath;    // empty: no modules
  std::string webConfigPath;  // TLS and basic auth; empty: neither
  // Also the most target names resolving at once, those of requests gone
  // or timed out included (their queries run out in the resolver).
  unsigned connectionLimit = 1024;
  // Bytes libmicrohttpd keeps per connection for the request line, headers
  // and answer headers: a larger request is refused.
  size_t connectionMemory = 4096;
  unsigned idleTimeoutSeconds = 10;
  size_t maxBodyBytes = 4096;
  // False: no listening socket; connections come only through adoptConnection().
  bool listen = true;
};

class HttpServer {
 public:
  struct Exchange;
  // Reads the module file, then listens. Null with one line in error.
  static std::unique_ptr<HttpServer> start(mbus::Looper& looper, const HttpOptions& options,
                                           std::string& error);
  // Requests still waiting for a probe are answered "service stopping".
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  // Reads the module file again; a bad one keeps the modules in use, writes
  // one line and returns false with it in error.
  bool reload(std::string& error);
  uint16_t port() const;
  // Serves fd, a connected stream socket (one end of a socketpair, say), as if
  // the listening socket had accepted it. The server owns fd from now on, and
  // has closed it when it returns false.
  bool adoptConnection(int fd);
  // Reloads the modules whenever a signal of set (blocked already) comes.
  void watchHangup(const sigset_t& set);
  const ModuleSet& modules() const { return modules_; }
  // Requests held open until their probe replies.
  size_t probesWaiting() const { return waiting_.size(); }

  // Most probes the / page lists, and bytes of each one's log kept.
  static constexpr size_t kRecentProbes = 100;
  static constexpr size_t kRecentLogBytes = 4096;

 private:
  struct Recent {
    double when;
    std::string module, target, log;
    bool success;
  };

  HttpServer(mbus::Looper& looper, const HttpOptions& options);
  void runDaemon();
  void answer(Exchange& ex, MHD_Connection* c, const char* url, const char* method);
  void startProbe(Exchange& ex, MHD_Connection* c);
  void resolveTarget(Exchange& ex, const ProbeTarget& where, uint32_t timeoutMs);
  void onResolved(Exchange& ex, ProbeTarget where, uint32_t timeoutMs,
                  const net::NameResolver::Answer& answer);
  void sendProbe(Exchange& ex, const ProbeTarget& where, uint32_t timeoutMs);
  void onProbeReply(Exchange& ex, const mbus::message& reply);
  std::string homePage() const;
  ServiceGauges gauges() const;
  void measureLag();

  static MHD_Result onRequest(void* cls, MHD_Connection* c, const char* url, const char* method,
                              const char* version, const char* upload, size_t* uploadSize,
                              void** conCls);
  static void onCompleted(void* cls, MHD_Connection* c, void** conCls,
                          MHD_RequestTerminationCode why);

  friend class HttpRoute;
  mbus::Looper& looper_;
  HttpOptions options_;
  // The commands of the loop, counted while the server runs.
  std::shared_ptr<CommandMetrics> commands_;
  // /probe is one sender on the inbound road: its probes share one part of
  // the room requests may take.
  std::shared_ptr<mbus::SenderShare> share_ = std::make_shared<mbus::SenderShare>();
  ModuleSet modules_;
  double modulesLoadedAt_ = 0;
  uint64_t reloadFailures_ = 0;
  // The daemon reads the PEM texts for as long as it runs.
  WebConfig web_;
  std::unique_ptr<BasicAuth> auth_;
  MHD_Daemon* daemon_ = nullptr;
  mbus::IoWatch watch_;
  mbus::Timer timer_;
  mbus::DeferredCall kick_;
  std::unordered_set<Exchange*> waiting_;
  // Made at the first target name: it reads /etc/resolv.conf then.
  std::unique_ptr<net::NameResolver> resolver_;
  std::deque<Recent> recent_;
  // Loop lag: a timer that should fire at lagDue_.
  mbus::Timer lagTimer_;
  uint64_t lagDue_ = 0;
  double lag_ = 0, lagMax_ = 0;
  int hupFd_ = -1;
  mbus::IoWatch hupWatch_;
};

// SONDE_HTTP=ADDR:PORT (a port alone: 127.0.0.1) and SONDE_MODULES=FILE.
// Null and error empty when SONDE_HTTP is unset; null with one line in error
// when it is set and HTTP cannot start. Takes SIGHUP for module reloads.
std::unique_ptr<HttpServer> startConfiguredHttp(mbus::Looper& looper, std::string& error);
// "ADDR:PORT" or "PORT"; false with one line in error.
bool parseHttpAddress(const std::string& text, sockaddr_in& out, std::string& error);

}  // namespace exporter
