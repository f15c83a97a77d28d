#include "exporter/http_server.hpp"

#include <arpa/inet.h>
#include <poll.h>
#include <signal.h>
#include <strings.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdlib>
#include <ctime>
#include <vector>

#include "exporter/http_page.hpp"
#include "exporter/http_probe.hpp"
#include "mbus/codec.hpp"
#include "mbus/diagnostics.hpp"
#include "mbus/errors.hpp"
#include "mbus/in_flight.hpp"
#include "mbus/reserved.hpp"
#include "support/ip_addr.hpp"
#include "transport/inbound.hpp"

namespace exporter {

namespace {

constexpr const char* kTextType = "text/plain; charset=utf-8";
constexpr const char* kMetricsType = "text/plain; version=0.0.4; charset=utf-8";
constexpr const char* kHtmlType = "text/html; charset=utf-8";
// Parameters of a query, at most: more is a bad query, not more work.
constexpr size_t kMaxParameters = 8;
constexpr uint32_t kLagPeriodUnits = 100;  // 1 s

double unixNow() {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  return double(ts.tv_sec) + double(ts.tv_nsec) / 1e9;
}

void mhdLog(void*, const char* fmt, va_list ap) {
  char line[256];
  vsnprintf(line, sizeof line, fmt, ap);
  std::string_view text(line);
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.remove_suffix(1);
  // A client can cause these at will.
  mbus::remoteDiag("http") << "http: " << text;
}

// The address a connection comes from, network order; 0 when it is not
// IPv4 (a socket handed over whole).
uint32_t sourceOf(MHD_Connection* c) {
  const MHD_ConnectionInfo* info = MHD_get_connection_info(c, MHD_CONNECTION_INFO_CLIENT_ADDRESS);
  if (!info || !info->client_addr || info->client_addr->sa_family != AF_INET) return 0;
  return reinterpret_cast<const sockaddr_in*>(info->client_addr)->sin_addr.s_addr;
}

// Framing that two parsers may read two ways (a proxy in front and this
// server: request smuggling) is refused, not guessed at. Null when the head
// is plain.
const char* ambiguousFraming(MHD_Connection* c) {
  struct Count {
    int lengths = 0;
    bool transferEncoding = false;
  } n;
  MHD_get_connection_values(
      c, MHD_HEADER_KIND,
      [](void* cls, MHD_ValueKind, const char* key, const char*) -> MHD_Result {
        auto* n = static_cast<Count*>(cls);
        if (!strcasecmp(key, MHD_HTTP_HEADER_CONTENT_LENGTH)) ++n->lengths;
        if (!strcasecmp(key, MHD_HTTP_HEADER_TRANSFER_ENCODING)) n->transferEncoding = true;
        return MHD_YES;
      },
      &n);
  if (n.lengths > 1) return "more than one Content-Length header\n";
  if (n.lengths && n.transferEncoding) return "both Content-Length and Transfer-Encoding\n";
  return nullptr;
}

// An answer written straight to a connection libmicrohttpd never sees:
// what came of the request is read and dropped first, so that the close
// does not reset the connection before the client has read the answer.
void refuseConnection(int fd, bool tls, std::string_view why) {
  if (!tls) {
    char buf[4096];
    for (int i = 0; i < 4 && recv(fd, buf, sizeof buf, MSG_DONTWAIT) > 0; ++i) {
    }
    std::string text = "HTTP/1.1 503 Service Unavailable\r\nConnection: close\r\nContent-Type: ";
    text += kTextType;
    text += "\r\nContent-Length: " + std::to_string(why.size()) + "\r\n\r\n";
    text += why;
    // A fresh socket's buffer takes it whole; what does not fit is lost.
    (void)send(fd, text.data(), text.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
    shutdown(fd, SHUT_WR);
  }
  close(fd);
}

}  // namespace

// One connection, from libmicrohttpd's first word of it to its close.
struct HttpServer::Link {
  int fd = -1;
  uint32_t source = 0;
  // Until the request now coming has come whole.
  mbus::Timer requestDeadline;
};

struct HttpServer::Exchange : std::enable_shared_from_this<HttpServer::Exchange> {
  // The connection's holder is the exchange's one owner, and the server
  // closes every connection before it goes: an exchange never outlives its
  // server. Whatever may outlive the exchange (a probe's route, a name's
  // answer, a password's verdict) holds it by weak pointer.
  HttpServer* server = nullptr;
  MHD_Connection* connection = nullptr;
  uint32_t source = 0;  // the client's address, network order
  bool suspended = false;
  uint64_t suspendedAtMs = 0;
  bool started = false;  // answer() has run
  bool answered = false;
  // The client went away while the request was held: the connection is
  // closed without an answer, and what still comes for it is dropped.
  bool abandoned = false;
  bool closeAfter = false;  // the connection ends with this answer
  enum class Auth { Unchecked, Checking, Allowed, Denied } auth = Auth::Unchecked;
  unsigned status = 200;
  const char* type = kTextType;
  std::string body;
  size_t uploadBytes = 0;
  // A probe in progress.
  ProbeModule module;
  std::string target;
  mbus::message command;
  bool debug = false;
  uint64_t startUs = 0;  // loop time
  // While the target's name resolves; the deadline bounds that wait.
  bool resolving = false;
  mbus::Timer deadline;
  // The service's stop drain waits for the name, then ends the wait.
  std::optional<mbus::InFlight> inFlight;
  std::string resolved;  // "NAME is A.B.C.D" for the log
  int ipProtocol = 0;    // the family probed, once known
  double dnsSeconds = 0;

  void reply(unsigned code, std::string text, const char* contentType = kTextType) {
    status = code;
    body = std::move(text);
    type = contentType;
    answered = true;
  }
};

// The way back of a /probe command: into its exchange, if it still waits.
class HttpRoute : public mbus::ReplyRoute {
 public:
  HttpRoute(std::weak_ptr<HttpServer::Exchange> ex, std::shared_ptr<size_t> running)
      : ex_(std::move(ex)), running_(std::move(running)) {
    ++*running_;
  }
  ~HttpRoute() override { --*running_; }
  void deliver(const mbus::message&, mbus::message&& reply) override {
    if (auto ex = ex_.lock(); ex && !ex->answered) ex->server->onProbeReply(*ex, reply);
  }
  // The only commands HTTP sends are the modules' probes.
  uint32_t permissions() const override { return mbus::ALL_PERMISSIONS; }

 private:
  std::weak_ptr<HttpServer::Exchange> ex_;
  std::shared_ptr<size_t> running_;
};

HttpServer::HttpServer(mbus::Looper& looper, const HttpOptions& options)
    : looper_(looper), options_(options), commands_(CommandMetrics::attach(looper)) {}

std::unique_ptr<HttpServer> HttpServer::start(mbus::Looper& looper, const HttpOptions& options,
                                              std::string& error) {
  std::unique_ptr<HttpServer> s(new HttpServer(looper, options));
  if (!options.modulesPath.empty()) {
    if (!loadModules(options.modulesPath, s->modules_, error)) return nullptr;
    s->modulesLoadedAt_ = unixNow();
  }
  if (!options.webConfigPath.empty() && !loadWebConfig(options.webConfigPath, s->web_, error))
    return nullptr;
  s->auth_ = std::make_unique<BasicAuth>(s->web_.users);
  if (s->auth_->enabled())
    s->passwords_ = std::make_unique<PasswordCheck>(looper, s->auth_->cost());
  // Our own listener accepts (see http_listener.hpp); the daemon only serves.
  std::vector<MHD_OptionItem> items = {
      // First, so that no line goes to the library's own logger.
      {MHD_OPTION_EXTERNAL_LOGGER, reinterpret_cast<intptr_t>(&mhdLog), nullptr},
      {MHD_OPTION_CONNECTION_LIMIT, intptr_t(options.connectionLimit), nullptr},
      {MHD_OPTION_CONNECTION_MEMORY_LIMIT, intptr_t(options.connectionMemory), nullptr},
      {MHD_OPTION_CONNECTION_TIMEOUT, intptr_t(options.idleTimeoutSeconds), nullptr},
      {MHD_OPTION_NOTIFY_COMPLETED, reinterpret_cast<intptr_t>(&HttpServer::onCompleted), s.get()},
      {MHD_OPTION_NOTIFY_CONNECTION, reinterpret_cast<intptr_t>(&HttpServer::onConnection),
       s.get()},
      // Malformed heads (an HTTP/1.1 request without Host, say) get 400.
      {MHD_OPTION_STRICT_FOR_CLIENT, 1, nullptr},
  };
  const unsigned flags = MHD_USE_EPOLL | MHD_ALLOW_SUSPEND_RESUME | MHD_USE_ERROR_LOG |
                         MHD_USE_NO_LISTEN_SOCKET | (s->web_.tls() ? MHD_USE_TLS : 0);
  if (s->web_.tls()) {
    items.push_back({MHD_OPTION_HTTPS_MEM_CERT, 0, s->web_.certPem.data()});
    items.push_back({MHD_OPTION_HTTPS_MEM_KEY, 0, s->web_.keyPem.data()});
  }
  items.push_back({MHD_OPTION_END, 0, nullptr});
  s->daemon_ = MHD_start_daemon(flags, 0, nullptr, nullptr, &HttpServer::onRequest, s.get(),
                                MHD_OPTION_ARRAY, items.data(), MHD_OPTION_END);
  const sockaddr_in& addr = options.address;
  const auto where = [&addr] {
    char text[INET_ADDRSTRLEN] = "";
    inet_ntop(AF_INET, &addr.sin_addr, text, sizeof text);
    return std::string(text) + ":" + std::to_string(ntohs(addr.sin_port));
  };
  if (!s->daemon_) {
    error = "cannot start HTTP on " + where();
    return nullptr;
  }
  const MHD_DaemonInfo* info = MHD_get_daemon_info(s->daemon_, MHD_DAEMON_INFO_EPOLL_FD);
  HttpServer* self = s.get();
  if (auto err = s->watch_.start(looper, info->epoll_fd, mbus::EV_READ,
                                 [self](unsigned) { self->runDaemon(); })) {
    error = "http: " + *err;
    return nullptr;
  }
  s->kick_.setFunction([self] { self->runDaemon(); });
  if (options.listen) {
    if (auto err = s->listener_.start(looper, addr, 1024, [self](int fd, const sockaddr_in& peer) {
          self->onAccepted(fd, peer);
        })) {
      error = "cannot listen for HTTP on " + where() + ": " + *err;
      return nullptr;
    }
  }
  s->lagDue_ = looper.nowMs() + kLagPeriodUnits * mbus::kTimerUnitMs;
  s->lagTimer_ = mbus::Timer(looper, kLagPeriodUnits, [self] { self->measureLag(); });
  looper.addStopParticipant(self);
  return s;
}

HttpServer::~HttpServer() {
  looper_.removeStopParticipant(this);
  listener_.stop();
  // Queries still running end here; their exchanges hear nothing more.
  resolver_.reset();
  // Verdicts not delivered yet are dropped with it.
  passwords_.reset();
  // Every suspended connection must be resumed before the daemon stops.
  for (Exchange* ex : suspended_) {
    endResolving(*ex);
    ex->reply(503, "service stopping\n");
    if (ex->connection) MHD_resume_connection(ex->connection);
    ex->suspended = false;
  }
  suspended_.clear();
  waiting_.clear();
  watch_.stop();
  if (daemon_) MHD_stop_daemon(daemon_);
  hupWatch_.stop();
  if (hupFd_ >= 0) ::close(hupFd_);
}

void HttpServer::watchHangup(const sigset_t& set) {
  hupFd_ = signalfd(-1, &set, SFD_NONBLOCK | SFD_CLOEXEC);
  if (hupFd_ < 0) return;
  hupWatch_.start(looper_, hupFd_, mbus::EV_READ, [this](unsigned) {
    signalfd_siginfo info;
    while (read(hupFd_, &info, sizeof info) == sizeof info) {
    }
    std::string error;
    reload(error);
  });
}

uint16_t HttpServer::port() const {
  return listener_.port();
}

bool HttpServer::adoptConnection(int fd) {
  sockaddr_storage peer{};
  socklen_t length = sizeof peer;
  if (getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &length) != 0 ||
      connections_ >= options_.connectionLimit) {
    ::close(fd);
    return false;
  }
  if (MHD_add_connection(daemon_, fd, reinterpret_cast<sockaddr*>(&peer), length) != MHD_YES)
    return false;
  // The daemon reads the request on its next run.
  kick_.schedule(looper_);
  return true;
}

void HttpServer::onAccepted(int fd, const sockaddr_in& peer) {
  const char* refusal = nullptr;
  if (connections_ >= options_.connectionLimit) {
    refusal = "too many connections, try again later\n";
  } else if (auto it = connectionsFrom_.find(peer.sin_addr.s_addr);
             it != connectionsFrom_.end() && it->second >= options_.perAddressLimit) {
    refusal = "too many connections from your address, try again later\n";
  }
  if (refusal) {
    ++refused_;
    refuseConnection(fd, web_.tls(), refusal);
    return;
  }
  // It closes fd itself when it cannot take it.
  if (MHD_add_connection(daemon_, fd, reinterpret_cast<const sockaddr*>(&peer), sizeof peer) ==
      MHD_YES)
    kick_.schedule(looper_);
}

void HttpServer::runDaemon() {
  MHD_run(daemon_);
  MHD_UNSIGNED_LONG_LONG ms = 0;
  if (MHD_get_timeout(daemon_, &ms) == MHD_YES) {
    // Work it has in hand (data already read) shows as 0: a later pass.
    const uint32_t units = mbus::timerUnitsFor(ms);
    timer_ = mbus::Timer(looper_, units > 100000 ? 100000 : units, [this] { runDaemon(); });
  } else {
    timer_ = mbus::Timer();
  }
}

void HttpServer::measureLag() {
  const uint64_t now = looper_.nowMs();
  lag_ = now > lagDue_ ? double(now - lagDue_) / 1000 : 0;
  if (lag_ > lagMax_) lagMax_ = lag_;
  lagDue_ = now + kLagPeriodUnits * mbus::kTimerUnitMs;
  lagTimer_ = mbus::Timer(looper_, kLagPeriodUnits, [this] { measureLag(); });
}

bool HttpServer::reload(std::string& error) {
  if (options_.modulesPath.empty()) {
    error = "no module file (SONDE_MODULES is not set)";
    return false;
  }
  ModuleSet fresh;
  if (!loadModules(options_.modulesPath, fresh, error)) {
    ++reloadFailures_;
    mbus::diag() << "http: module reload failed, old modules kept: " << error;
    return false;
  }
  modules_ = std::move(fresh);
  modulesLoadedAt_ = unixNow();
  mbus::diag() << "http: " << modules_.size() << " modules loaded from " << options_.modulesPath;
  return true;
}

ServiceGauges HttpServer::gauges() const {
  ServiceGauges g;
  g.loopLagSeconds = lag_;
  g.loopLagMaxSeconds = lagMax_;
  g.httpConnections = connections_;
  g.httpProbesWaiting = waiting_.size();
  g.httpProbesRunning = *probesRunning_;
  g.httpRefused = refused_;
  g.httpAcceptPauses = listener_.pauses();
  g.httpNamesResolving = resolver_ ? resolver_->pending() : 0;
  g.modules = modules_.size();
  g.modulesLoadedAt = modulesLoadedAt_;
  g.reloadFailures = reloadFailures_;
  return g;
}

void HttpServer::onConnection(void* cls, MHD_Connection* c, void** socketContext,
                              MHD_ConnectionNotificationCode code) {
  auto* self = static_cast<HttpServer*>(cls);
  if (code == MHD_CONNECTION_NOTIFY_STARTED) {
    auto* link = new Link;
    if (const MHD_ConnectionInfo* info =
            MHD_get_connection_info(c, MHD_CONNECTION_INFO_CONNECTION_FD))
      link->fd = info->connect_fd;
    link->source = sourceOf(c);
    ++self->connections_;
    if (link->source) ++self->connectionsFrom_[link->source];
    self->armRequestDeadline(*link);
    *socketContext = link;
    return;
  }
  auto* link = static_cast<Link*>(*socketContext);
  if (!link) return;
  --self->connections_;
  if (auto it = self->connectionsFrom_.find(link->source);
      link->source && it != self->connectionsFrom_.end() && --it->second == 0)
    self->connectionsFrom_.erase(it);
  delete link;
  *socketContext = nullptr;
}

void HttpServer::armRequestDeadline(Link& link) {
  Link* raw = &link;
  const uint32_t units = options_.requestSeconds * (1000 / mbus::kTimerUnitMs);
  link.requestDeadline = mbus::Timer(looper_, units, [this, raw] {
    // libmicrohttpd owns the descriptor: shut, it reads the end of the
    // stream and closes the connection itself.
    if (raw->fd >= 0) shutdown(raw->fd, SHUT_RDWR);
    kick_.schedule(looper_);
  });
}

MHD_Result HttpServer::onRequest(void* cls, MHD_Connection* c, const char* url, const char* method,
                                 const char*, const char*, size_t* uploadSize, void** conCls) {
  auto* self = static_cast<HttpServer*>(cls);
  auto* holder = static_cast<std::shared_ptr<Exchange>*>(*conCls);
  const auto queue = [c](Exchange& ex) {
    MHD_Response* r =
        MHD_create_response_from_buffer(ex.body.size(), ex.body.data(), MHD_RESPMEM_MUST_COPY);
    if (!r) return MHD_NO;
    MHD_add_response_header(r, MHD_HTTP_HEADER_CONTENT_TYPE, ex.type);
    // A log holds bytes a target sent: a browser shows it as the text it is.
    MHD_add_response_header(r, "X-Content-Type-Options", "nosniff");
    if (ex.closeAfter) MHD_add_response_header(r, MHD_HTTP_HEADER_CONNECTION, "close");
    const MHD_Result ok = MHD_queue_response(c, ex.status, r);
    MHD_destroy_response(r);
    return ok;
  };
  if (!holder) {
    // The head has come.
    holder = new std::shared_ptr<Exchange>(std::make_shared<Exchange>());
    Exchange& ex = **holder;
    ex.server = self;
    ex.connection = c;
    ex.source = sourceOf(c);
    *conCls = holder;
    ++self->requestsOpen_;
    if (const char* why = ambiguousFraming(c)) {
      // Answered before the body, which is never read: the connection ends.
      ex.reply(400, why);
      ex.closeAfter = true;
      return queue(ex);
    }
    return MHD_YES;
  }
  Exchange& ex = **holder;
  if (ex.abandoned) return MHD_NO;
  if (*uploadSize) {
    // No endpoint reads a body; a large one is cut off.
    ex.uploadBytes += *uploadSize;
    *uploadSize = 0;
    return ex.uploadBytes > self->options_.maxBodyBytes ? MHD_NO : MHD_YES;
  }
  // The whole request has come in time.
  if (const MHD_ConnectionInfo* info =
          MHD_get_connection_info(c, MHD_CONNECTION_INFO_SOCKET_CONTEXT);
      info && info->socket_context)
    static_cast<Link*>(info->socket_context)->requestDeadline.cancel();
  if (!ex.answered && ex.auth == Exchange::Auth::Unchecked && self->auth_->enabled())
    self->authorize(ex, c);
  if (ex.auth == Exchange::Auth::Denied) {
    static const char kDenied[] = "unauthorized\n";
    MHD_Response* r = MHD_create_response_from_buffer(
        sizeof kDenied - 1, const_cast<char*>(kDenied), MHD_RESPMEM_PERSISTENT);
    if (!r) return MHD_NO;
    const MHD_Result ok = MHD_queue_basic_auth_fail_response(c, "sonde", r);
    MHD_destroy_response(r);
    return ok;
  }
  if (!ex.answered && !ex.started && ex.auth != Exchange::Auth::Checking) {
    ex.started = true;
    self->answer(ex, c, url, method);
  }
  if (!ex.answered) {
    // A probe or a password check answers later: the request is held open.
    self->suspend(ex);
    return MHD_YES;
  }
  return queue(ex);
}

void HttpServer::onCompleted(void* cls, MHD_Connection* c, void** conCls,
                             MHD_RequestTerminationCode) {
  auto* self = static_cast<HttpServer*>(cls);
  auto* holder = static_cast<std::shared_ptr<Exchange>*>(*conCls);
  if (!holder) return;
  Exchange& ex = **holder;
  self->waiting_.erase(&ex);
  self->suspended_.erase(&ex);
  --self->requestsOpen_;
  self->endResolving(ex);
  ex.connection = nullptr;
  delete holder;
  *conCls = nullptr;
  // The next request on the connection has its own time to come.
  if (const MHD_ConnectionInfo* info =
          MHD_get_connection_info(c, MHD_CONNECTION_INFO_SOCKET_CONTEXT);
      info && info->socket_context)
    self->armRequestDeadline(*static_cast<Link*>(info->socket_context));
}

void HttpServer::authorize(Exchange& ex, MHD_Connection* c) {
  char* password = nullptr;
  char* name = MHD_basic_auth_get_username_password(c, &password);
  const std::string user = name ? name : "";
  const std::string secret = password ? password : "";
  const bool given = name && password;
  if (name) MHD_free(name);
  if (password) MHD_free(password);
  if (!given) {
    ex.auth = Exchange::Auth::Denied;
    return;
  }
  if (auth_->remembered(user, secret)) {
    ex.auth = Exchange::Auth::Allowed;
    return;
  }
  const uint64_t now = looper_.nowMs();
  if (!auth_->mayTry(ex.source, now))
    return ex.reply(429, "too many failed logins from your address, try again later\n");
  // An unknown user's password is checked too (against a hash of the same
  // cost), so that the time of the answer does not tell which users exist.
  const std::string* hash = auth_->hashOf(user);
  std::weak_ptr<Exchange> weak = ex.shared_from_this();
  const uint32_t source = ex.source;
  const bool known = hash != nullptr;
  if (!passwords_->check(secret, known ? *hash : std::string(),
                         [this, weak, source, user, secret, known](bool match) {
                           onVerdict(weak, source, user, secret, known, match);
                         }))
    return ex.reply(503, "too many password checks waiting, try again later\n");
  auth_->began(source, now);
  ex.auth = Exchange::Auth::Checking;
}

void HttpServer::onVerdict(const std::weak_ptr<Exchange>& weak, uint32_t source,
                           const std::string& user, const std::string& password, bool known,
                           bool match) {
  const bool allowed = known && match;
  if (allowed) auth_->remember(user, password);
  // Counted whether or not the client waited for it.
  if (auth_->ended(source, !allowed, looper_.nowMs()))
    mbus::remoteDiag("http auth") << "http: " << BasicAuth::kFailuresAllowed
                                  << " failed logins from " << support::IPAddr{source}.str()
                                  << ", its logins get 429 for " << BasicAuth::kBlockMs / 1000
                                  << " s";
  auto ex = weak.lock();
  if (!ex || ex->abandoned || ex->auth != Exchange::Auth::Checking) return;
  ex->auth = allowed ? Exchange::Auth::Allowed : Exchange::Auth::Denied;
  resume(*ex);
}

void HttpServer::suspend(Exchange& ex) {
  if (ex.suspended || !ex.connection) return;
  MHD_suspend_connection(ex.connection);
  ex.suspended = true;
  ex.suspendedAtMs = looper_.nowMs();
  suspended_.insert(&ex);
  if (!sweep_.armed()) sweep_ = mbus::Timer(looper_, kSweepUnits, [this] { sweepSuspended(); });
}

void HttpServer::resume(Exchange& ex) {
  suspended_.erase(&ex);
  if (!ex.suspended) return;
  ex.suspended = false;
  if (ex.connection) MHD_resume_connection(ex.connection);
  // The daemon picks the answer up on its next run.
  kick_.schedule(looper_);
}

void HttpServer::sweepSuspended() {
  // libmicrohttpd does not watch a suspended connection, so a client that
  // left would hold its slot until the probe ends. One poll() for all of
  // them: a peer that shut its side or reset shows as RDHUP, HUP or ERR,
  // even with bytes of it still unread. Those held for less than a sweep
  // are left for the next one.
  const uint64_t now = looper_.nowMs();
  std::vector<pollfd> fds;
  std::vector<std::weak_ptr<Exchange>> whose;
  for (Exchange* ex : suspended_) {
    if (now - ex->suspendedAtMs < kSweepUnits * mbus::kTimerUnitMs || !ex->connection) continue;
    const MHD_ConnectionInfo* info =
        MHD_get_connection_info(ex->connection, MHD_CONNECTION_INFO_CONNECTION_FD);
    if (!info) continue;
    fds.push_back({info->connect_fd, POLLRDHUP, 0});
    whose.push_back(ex->weak_from_this());
  }
  if (!fds.empty() && poll(fds.data(), fds.size(), 0) > 0) {
    for (size_t i = 0; i < fds.size(); ++i) {
      if (!(fds[i].revents & (POLLRDHUP | POLLHUP | POLLERR))) continue;
      if (auto ex = whose[i].lock(); ex && ex->suspended) abandon(*ex);
    }
  }
  if (!suspended_.empty()) sweep_ = mbus::Timer(looper_, kSweepUnits, [this] { sweepSuspended(); });
}

void HttpServer::abandon(Exchange& ex) {
  endResolving(ex);
  // Its probe runs on (probesRunning counts it); the reply is dropped.
  ex.abandoned = true;
  ex.answered = true;
  waiting_.erase(&ex);
  resume(ex);
}

void HttpServer::endResolving(Exchange& ex) {
  ex.resolving = false;
  ex.deadline.cancel();
  ex.inFlight.reset();
}

void HttpServer::answer(Exchange& ex, MHD_Connection* c, const char* url, const char* method) {
  const std::string_view path(url);
  const std::string_view verb(method);
  const bool get = verb == "GET" || verb == "HEAD";
  if (path == "/probe" || path == "/metrics" || path == "/") {
    if (!get) return ex.reply(405, "method not allowed: use GET\n");
    if (ex.uploadBytes) return ex.reply(400, "a GET request has no body\n");
    if (path == "/probe") return startProbe(ex, c);
    if (path == "/metrics")
      return ex.reply(200, metricsText(looper_, *commands_, gauges()), kMetricsType);
    return ex.reply(200, homePage(), kHtmlType);
  }
  if (const uint64_t id = logIdOf(path)) {
    if (!get) return ex.reply(405, "method not allowed: use GET\n");
    // Ids count up, so the one asked is found by its distance from the first kept.
    if (!recent_.empty() && id >= recent_.front().id && id <= recent_.back().id)
      return ex.reply(200, recent_[id - recent_.front().id].log);
    return ex.reply(404, "probe " + std::to_string(id) + " is not kept: the page keeps the last " +
                             std::to_string(kRecentProbes) + " probes\n");
  }
  if (path == "/-/reload") {
    if (verb != "POST") return ex.reply(405, "method not allowed: use POST\n");
    const uint64_t now = looper_.nowMs();
    if (reloadedAtMs_ && now - *reloadedAtMs_ < kReloadIntervalMs)
      return ex.reply(429, "one reload a second at most, try again later\n");
    reloadedAtMs_ = now;
    std::string error;
    if (!reload(error)) return ex.reply(500, error + "\n");
    return ex.reply(200, std::to_string(modules_.size()) + " modules loaded\n");
  }
  ex.reply(404, "not found: " + std::string(path.substr(0, 200)) + "\n");
}

void HttpServer::startProbe(Exchange& ex, MHD_Connection* c) {
  if (stopping_) return ex.reply(503, "service stopping\n");
  struct Params {
    std::vector<std::pair<std::string, std::string>> items;
    bool tooMany = false;
  } params;
  MHD_get_connection_values(
      c, MHD_GET_ARGUMENT_KIND,
      [](void* cls, MHD_ValueKind, const char* key, const char* value) -> MHD_Result {
        auto* p = static_cast<Params*>(cls);
        if (p->items.size() >= kMaxParameters) {
          p->tooMany = true;
          return MHD_NO;
        }
        p->items.emplace_back(key ? key : "", value ? value : "");
        return MHD_YES;
      },
      &params);
  if (params.tooMany) return ex.reply(400, "too many query parameters\n");
  const std::string* moduleName = nullptr;
  const std::string* target = nullptr;
  const std::string* debug = nullptr;
  for (const auto& [key, value] : params.items) {
    const std::string** slot = key == "module"   ? &moduleName
                               : key == "target" ? &target
                               : key == "debug"  ? &debug
                                                 : nullptr;
    if (!slot) return ex.reply(400, "unknown query parameter '" + key.substr(0, 64) + "'\n");
    if (*slot) return ex.reply(400, "query parameter '" + key + "' given twice\n");
    *slot = &value;
  }
  if (!moduleName || moduleName->empty()) return ex.reply(400, "module parameter is missing\n");
  auto it = modules_.find(*moduleName);
  if (it == modules_.end())
    return ex.reply(400, "unknown module '" + moduleName->substr(0, 64) + "'\n");
  if (!target || target->empty()) return ex.reply(400, "target parameter is missing\n");
  if (debug && *debug != "true" && *debug != "false")
    return ex.reply(400, "debug must be true or false\n");
  std::string error;
  auto where = parseProbeTarget(it->second, *target, error);
  if (!where) return ex.reply(400, error + "\n");
  auto timeout = probeTimeoutMs(
      it->second,
      MHD_lookup_connection_value(c, MHD_HEADER_KIND, "X-Prometheus-Scrape-Timeout-Seconds"),
      error);
  if (!timeout) return ex.reply(400, error + "\n");
  // Probes of clients that left still run until their own timeout: without
  // this bound, connecting and leaving at once would pile them up.
  if (*probesRunning_ >= options_.connectionLimit)
    return ex.reply(503, "too many probes running, try again later\n");

  // The exchange keeps what the answer needs: a reload may drop the module.
  ex.module = it->second;
  ex.target = *target;
  ex.debug = debug && *debug == "true";
  ex.startUs = looper_.nowUs();
  waiting_.insert(&ex);
  if (!where->name.empty()) return resolveTarget(ex, *where, *timeout);
  if (std::string why = unusableAddress(ex.module, *where); !why.empty()) {
    // Well-formed, but not for this module: a failed probe, so that an
    // alert on probe_success sees it.
    ex.command = probeCommand(ex.module, *where, *timeout);
    return onProbeReply(ex, unresolvedReply(why, false));
  }
  ex.ipProtocol = where->address6 ? 6 : 4;
  sendProbe(ex, *where, *timeout);
}

void HttpServer::resolveTarget(Exchange& ex, const ProbeTarget& where, uint32_t timeoutMs) {
  // The log shows this command if the name never resolves.
  ex.command = probeCommand(ex.module, where, timeoutMs);
  const std::string why = "cannot resolve " + where.name + ": ";
  if (!resolver_) resolver_ = std::make_unique<net::NameResolver>(looper_);
  // The hosts file answers at once, and never counts against the bounds.
  const net::Family family = nameFamily(ex.module);
  if (auto known = resolver_->fromHosts(where.name, family))
    return onResolved(ex, where, timeoutMs, *known);
  // Queries of requests gone or timed out still count until the resolver
  // gives up on them: a scraper sending ever new names meets this bound,
  // and one address's names never take the others' share.
  const uint32_t source = ex.source;
  if (resolver_->pending() >= options_.connectionLimit ||
      namesFrom_[source] >= options_.namesPerAddress)
    return onProbeReply(ex, unresolvedReply(why + "too many names resolving at once", false));
  ex.resolving = true;
  Exchange* raw = &ex;
  ex.deadline = mbus::Timer(looper_, mbus::timerUnitsFor(timeoutMs), [raw, why, timeoutMs] {
    if (!raw->resolving) return;
    raw->server->endResolving(*raw);
    raw->dnsSeconds = double(raw->server->looper_.nowUs() - raw->startUs) / 1e6;
    raw->server->onProbeReply(
        *raw, unresolvedReply(why + "no answer within " + std::to_string(timeoutMs) + " ms", true));
  });
  // A stopping service waits for the name as for a probe, then ends it.
  ex.inFlight.emplace(looper_.inFlight(), [raw] {
    if (!raw->resolving) return;
    raw->server->endResolving(*raw);
    raw->server->onProbeReply(*raw, mbus::errorMsg(mbus::ERR_SERVICE_STOPPING, "service stopping"));
  });
  ++namesFrom_[source];
  // The exchange may be gone when the answer comes: it is not kept for it.
  std::weak_ptr<Exchange> weak = ex.shared_from_this();
  resolver_->resolve(where.name, family,
                     [this, source, weak, where, timeoutMs](const net::NameResolver::Answer& a) {
                       if (auto it = namesFrom_.find(source); it != namesFrom_.end())
                         if (--it->second == 0) namesFrom_.erase(it);
                       auto ex = weak.lock();
                       if (!ex || !ex->resolving) return;
                       endResolving(*ex);
                       onResolved(*ex, where, timeoutMs, a);
                     });
}

void HttpServer::onResolved(Exchange& ex, ProbeTarget where, uint32_t timeoutMs,
                            const net::NameResolver::Answer& a) {
  const std::string why = "cannot resolve " + where.name + ": ";
  const uint64_t spentUs = looper_.nowUs() - ex.startUs;
  ex.dnsSeconds = double(spentUs) / 1e6;
  // The resolver asked for the module's family only; auto takes IPv4 first.
  if (!a.v4 && !a.v6) {
    std::string reason = a.error.empty() ? "no address" : a.error;
    if (nameFamily(ex.module) != net::Family::Ipv4First && reason.starts_with("no IPv"))
      reason += ex.module.script.command == CMD_NETBIOS_LOOKUP
                    ? " (netbios runs over IPv4 only)"
                    : " (module " + ex.module.name + " has ip_protocol " +
                          ipProtocolName(ex.module.ipProtocol) + ")";
    return onProbeReply(ex, unresolvedReply(why + reason, false));
  }
  const uint64_t spent = spentUs / 1000;
  if (spent >= timeoutMs)
    return onProbeReply(
        ex, unresolvedReply(why + "no answer within " + std::to_string(timeoutMs) + " ms", true));
  if (a.v4) {
    where.address = a.v4->be;
    ex.resolved = where.name + " is " + a.v4->str();
    ex.ipProtocol = 4;
  } else {
    where.address6 = a.v6;
    ex.resolved = where.name + " is " + a.v6->str();
    ex.ipProtocol = 6;
  }
  // What is left of the probe's time after the name.
  sendProbe(ex, where, timeoutMs - uint32_t(spent));
}

void HttpServer::sendProbe(Exchange& ex, const ProbeTarget& where, uint32_t timeoutMs) {
  ex.command = probeCommand(ex.module, where, timeoutMs);
  // The road and checks of a command from the bus.
  transport::receiveMessage(
      looper_, ex.command,
      transport::Sender{std::make_shared<HttpRoute>(ex.shared_from_this(), probesRunning_),
                        false,
                        "http",
                        {},
                        share_});
}

void HttpServer::onProbeReply(Exchange& ex, const mbus::message& reply) {
  const double took = double(looper_.nowUs() - ex.startUs) / 1e6;
  ProbeResult result = probeResult(ex.module, reply, took);
  result.resolved = ex.resolved;
  result.ipProtocol = ex.ipProtocol;
  result.dnsSeconds = ex.dnsSeconds;
  const std::string log = probeLogText(ex.module, ex.target, ex.command, result);
  if (ex.debug) {
    ex.reply(200, log);
  } else {
    ex.reply(200, probeMetricsText(ex.module, result), kMetricsType);
  }
  recent_.push_back({++probesSeen_, unixNow(), ex.module.name, ex.target, result.success,
                     result.status, result.text.substr(0, kRecentReasonBytes), result.seconds,
                     log.substr(0, kRecentLogBytes)});
  if (recent_.size() > kRecentProbes) recent_.pop_front();
  waiting_.erase(&ex);
  resume(ex);
}

std::string HttpServer::homePage() const {
  return homePageHtml(modules_, recent_);
}

}  // namespace exporter
