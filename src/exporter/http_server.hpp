#pragma once
// HTTP on the service's own loop (libmicrohttpd in external-epoll mode; the
// one other thread checks passwords): /probe runs one command of a module
// through the inbound road and holds its request open until the reply (a
// target's host name is resolved first, on the same loop); /metrics, / and
// /-/reload. Whatever a client can make it do is bounded: connections in all
// and per address, the time a request may take to arrive, the probes and
// names a client's requests leave running, password checks and reloads.
#include <microhttpd.h>
#include <netinet/in.h>
#include <signal.h>

#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>

#include "exporter/command_metrics.hpp"
#include "exporter/http_listener.hpp"
#include "exporter/http_metrics.hpp"
#include "exporter/http_modules.hpp"
#include "exporter/http_page.hpp"
#include "exporter/http_probe.hpp"
#include "exporter/http_web_config.hpp"
#include "exporter/password_check.hpp"
#include "mbus/deferred_call.hpp"
#include "mbus/io_watch.hpp"
#include "mbus/looper.hpp"
#include "mbus/stop_drain.hpp"
#include "mbus/timer.hpp"
#include "net/name_resolver.hpp"

namespace exporter {

struct HttpOptions {
  sockaddr_in address{};
  std::string modulesPath;    // empty: no modules
  std::string webConfigPath;  // TLS and basic auth; empty: neither
  // Connections at once; more are refused (503 over plain HTTP, closed over
  // TLS). Also the most probes /probe keeps running (those of clients gone
  // included) and the most target names resolving at once (those of
  // requests gone or timed out included: their queries run out in the
  // resolver).
  unsigned connectionLimit = 1024;
  // Connections at once from one address; more are refused the same way.
  unsigned perAddressLimit = 256;
  // Target names resolving at once for one address's requests; past that
  // its names fail, while other addresses' still resolve.
  unsigned namesPerAddress = 256;
  // A request's head and body must all have come within this many seconds
  // of the connection, or of the answer before it on the same connection:
  // a client sending a byte now and then is cut off.
  unsigned requestSeconds = 10;
  // Bytes libmicrohttpd keeps per connection for the request line, headers
  // and answer headers: a larger request is refused.
  size_t connectionMemory = 4096;
  unsigned idleTimeoutSeconds = 10;
  size_t maxBodyBytes = 4096;
  // False: no listening socket; connections come only through adoptConnection().
  bool listen = true;
};

class HttpServer : private mbus::StopParticipant {
 public:
  struct Exchange;
  struct Link;
  // Reads the module file, then listens. Null with one line in error.
  static std::unique_ptr<HttpServer> start(mbus::Looper& looper, const HttpOptions& options,
                                           std::string& error);
  // Requests still waiting for a probe are answered "service stopping".
  ~HttpServer() override;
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
  // Connections open now.
  size_t connections() const { return connections_; }
  // Probes sent by /probe whose reply has not come, those of clients gone
  // included.
  size_t probesRunning() const { return *probesRunning_; }

  // Most probes the / page lists, and bytes of each one's log kept.
  static constexpr size_t kRecentProbes = 100;
  static constexpr size_t kRecentLogBytes = 4096;
  // POST /-/reload at most this often; more get 429.
  static constexpr uint64_t kReloadIntervalMs = 1000;
  // How often the sockets of held requests are looked at for a client that
  // went away: 500 ms.
  static constexpr uint32_t kSweepUnits = 50;

 private:
  HttpServer(mbus::Looper& looper, const HttpOptions& options);
  void runDaemon();
  void onAccepted(int fd, const sockaddr_in& peer);
  void answer(Exchange& ex, MHD_Connection* c, const char* url, const char* method);
  void authorize(Exchange& ex, MHD_Connection* c);
  void onVerdict(const std::weak_ptr<Exchange>& weak, uint32_t source, const std::string& user,
                 const std::string& password, bool known, bool match);
  void suspend(Exchange& ex);
  void resume(Exchange& ex);
  void sweepSuspended();
  void abandon(Exchange& ex);
  void endResolving(Exchange& ex);
  void armRequestDeadline(Link& link);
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
  static void onConnection(void* cls, MHD_Connection* c, void** socketContext,
                           MHD_ConnectionNotificationCode code);

  // The service's stop drain: no new /probe, and every answer written.
  void stopTaking() override { stopping_ = true; }
  bool flushed() const override { return requestsOpen_ == 0; }
  void close() override { listener_.stop(); }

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
  std::unique_ptr<PasswordCheck> passwords_;  // with auth only
  HttpListener listener_;
  MHD_Daemon* daemon_ = nullptr;
  mbus::IoWatch watch_;
  mbus::Timer timer_;
  mbus::DeferredCall kick_;
  std::unordered_set<Exchange*> waiting_;
  // Held by libmicrohttpd (suspended): for a probe, or for a password check.
  std::unordered_set<Exchange*> suspended_;
  mbus::Timer sweep_;
  // Counted by the routes of the probes sent: a route outlives the server.
  std::shared_ptr<size_t> probesRunning_ = std::make_shared<size_t>(0);
  size_t connections_ = 0;
  std::unordered_map<uint32_t, unsigned> connectionsFrom_;  // by address, network order
  // Requests whose head has come and whose answer has not been written.
  size_t requestsOpen_ = 0;
  uint64_t refused_ = 0;
  bool stopping_ = false;
  std::optional<uint64_t> reloadedAtMs_;  // the last POST /-/reload
  // Made at the first target name: it reads /etc/resolv.conf then.
  std::unique_ptr<net::NameResolver> resolver_;
  std::unordered_map<uint32_t, unsigned> namesFrom_;  // names resolving, by address
  // The last kRecentProbes probes, oldest first, numbered from 1 by probesSeen_.
  std::deque<RecentProbe> recent_;
  uint64_t probesSeen_ = 0;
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
