#include "exporter/http_server.hpp"

#include <arpa/inet.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdlib>
#include <ctime>
#include <vector>

#include "exporter/http_probe.hpp"
#include "mbus/codec.hpp"
#include "mbus/diagnostics.hpp"
#include "mbus/errors.hpp"
#include "mbus/reserved.hpp"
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

std::string htmlEscape(std::string_view s) {
  std::string out;
  for (unsigned char c : s) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      default:
        if (c < 0x80) {
          out += char(c);
        } else {  // Latin-1 to UTF-8
          out += char(0xc0 | (c >> 6));
          out += char(0x80 | (c & 0x3f));
        }
    }
  }
  return out;
}

void mhdLog(void*, const char* fmt, va_list ap) {
  char line[256];
  vsnprintf(line, sizeof line, fmt, ap);
  std::string_view text(line);
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.remove_suffix(1);
  // A client can cause these at will.
  mbus::remoteDiag("http") << "http: " << text;
}

}  // namespace

struct HttpServer::Exchange : std::enable_shared_from_this<HttpServer::Exchange> {
  HttpServer* server = nullptr;  // null once the server or the connection is gone
  MHD_Connection* connection = nullptr;
  bool suspended = false;
  bool answered = false;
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
  std::string resolved;  // "NAME is A.B.C.D" for the log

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
  explicit HttpRoute(std::shared_ptr<HttpServer::Exchange> ex) : ex_(std::move(ex)) {}
  void deliver(const mbus::message&, mbus::message&& reply) override {
    if (ex_->server && !ex_->answered) ex_->server->onProbeReply(*ex_, reply);
  }
  // The only commands HTTP sends are the modules' probes.
  uint32_t permissions() const override { return mbus::ALL_PERMISSIONS; }

 private:
  std::shared_ptr<HttpServer::Exchange> ex_;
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
  sockaddr_in addr = options.address;
  std::vector<MHD_OptionItem> items = {
      // First, so that no line goes to the library's own logger.
      {MHD_OPTION_EXTERNAL_LOGGER, reinterpret_cast<intptr_t>(&mhdLog), nullptr},
      {MHD_OPTION_SOCK_ADDR, 0, &addr},
      {MHD_OPTION_CONNECTION_LIMIT, intptr_t(options.connectionLimit), nullptr},
      {MHD_OPTION_CONNECTION_MEMORY_LIMIT, intptr_t(options.connectionMemory), nullptr},
      {MHD_OPTION_CONNECTION_TIMEOUT, intptr_t(options.idleTimeoutSeconds), nullptr},
      {MHD_OPTION_NOTIFY_COMPLETED, reinterpret_cast<intptr_t>(&HttpServer::onCompleted), s.get()},
      {MHD_OPTION_LISTEN_BACKLOG_SIZE, 1024, nullptr},
  };
  unsigned flags = MHD_USE_EPOLL | MHD_ALLOW_SUSPEND_RESUME | MHD_USE_ERROR_LOG;
  if (!options.listen) flags |= MHD_USE_NO_LISTEN_SOCKET;
  if (s->web_.tls()) {
    flags |= MHD_USE_TLS;

    items.push_back({MHD_OPTION_HTTPS_MEM_CERT, 0, s->web_.certPem.data()});
    items.push_back({MHD_OPTION_HTTPS_MEM_KEY, 0, s->web_.keyPem.data()});
  }
  items.push_back({MHD_OPTION_END, 0, nullptr});
  s->daemon_ =
      MHD_start_daemon(flags, ntohs(addr.sin_port), nullptr, nullptr, &HttpServer::onRequest,
                       s.get(), MHD_OPTION_ARRAY, items.data(), MHD_OPTION_END);
  if (!s->daemon_) {
    char text[INET_ADDRSTRLEN] = "";
    inet_ntop(AF_INET, &addr.sin_addr, text, sizeof text);
    error = std::string("cannot listen for HTTP on ") + text + ":" +
            std::to_string(ntohs(addr.sin_port));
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
  s->lagDue_ = looper.nowMs() + kLagPeriodUnits * mbus::kTimerUnitMs;
  s->lagTimer_ = mbus::Timer(kLagPeriodUnits, [self] { self->measureLag(); });
  return s;
}

HttpServer::~HttpServer() {
  // Queries still running end here; their exchanges hear nothing more.
  resolver_.reset();
  // Every suspended connection must be resumed before the daemon stops.
  for (Exchange* ex : waiting_) {
    ex->resolving = false;
    ex->deadline.cancel();
    ex->reply(503, "service stopping\n");
    ex->server = nullptr;
    if (ex->suspended && ex->connection) MHD_resume_connection(ex->connection);
    ex->suspended = false;
  }
  waiting_.clear();
  watch_.stop();
  if (daemon_) MHD_stop_daemon(daemon_);
  hupWatch_.stop();
  if (hupFd_ >= 0) close(hupFd_);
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
  const MHD_DaemonInfo* info = MHD_get_daemon_info(daemon_, MHD_DAEMON_INFO_BIND_PORT);
  return info ? info->port : 0;
}

bool HttpServer::adoptConnection(int fd) {
  sockaddr_storage peer{};
  socklen_t length = sizeof peer;
  if (getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &length) != 0) {
    close(fd);
    return false;
  }
  if (MHD_add_connection(daemon_, fd, reinterpret_cast<sockaddr*>(&peer), length) != MHD_YES)
    return false;
  // The daemon reads the request on its next run.
  kick_.schedule(looper_);
  return true;
}

void HttpServer::runDaemon() {
  MHD_run(daemon_);
  MHD_UNSIGNED_LONG_LONG ms = 0;
  if (MHD_get_timeout(daemon_, &ms) == MHD_YES) {
    // Work it has in hand (data already read) shows as 0: a later pass.
    const uint64_t units = (ms + mbus::kTimerUnitMs - 1) / mbus::kTimerUnitMs;
    timer_ = mbus::Timer(uint32_t(units > 100000 ? 100000 : units), [this] { runDaemon(); });
  } else {
    timer_ = mbus::Timer();
  }
}

void HttpServer::measureLag() {
  const uint64_t now = looper_.nowMs();
  lag_ = now > lagDue_ ? double(now - lagDue_) / 1000 : 0;
  if (lag_ > lagMax_) lagMax_ = lag_;
  lagDue_ = now + kLagPeriodUnits * mbus::kTimerUnitMs;
  lagTimer_ = mbus::Timer(kLagPeriodUnits, [this] { measureLag(); });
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
  if (const MHD_DaemonInfo* info =
          MHD_get_daemon_info(daemon_, MHD_DAEMON_INFO_CURRENT_CONNECTIONS))
    g.httpConnections = info->num_connections;
  g.httpProbesWaiting = waiting_.size();
  g.httpNamesResolving = resolver_ ? resolver_->pending() : 0;
  g.modules = modules_.size();
  g.modulesLoadedAt = modulesLoadedAt_;
  g.reloadFailures = reloadFailures_;
  return g;
}

MHD_Result HttpServer::onRequest(void* cls, MHD_Connection* c, const char* url, const char* method,
                                 const char*, const char*, size_t* uploadSize, void** conCls) {
  auto* self = static_cast<HttpServer*>(cls);
  auto* holder = static_cast<std::shared_ptr<Exchange>*>(*conCls);
  if (!holder) {
    holder = new std::shared_ptr<Exchange>(std::make_shared<Exchange>());
    (*holder)->server = self;
    (*holder)->connection = c;
    *conCls = holder;
    return MHD_YES;
  }
  Exchange& ex = **holder;
  if (*uploadSize) {
    // No endpoint reads a body; a large one is cut off.
    ex.uploadBytes += *uploadSize;
    *uploadSize = 0;
    return ex.uploadBytes > self->options_.maxBodyBytes ? MHD_NO : MHD_YES;
  }
  if (!ex.answered && !ex.suspended && self->auth_->enabled()) {
    char* password = nullptr;
    char* user = MHD_basic_auth_get_username_password(c, &password);
    const auto verdict = user && password
                             ? self->auth_->check(user, password, mbus::ThinRunner::monotonicMs())
                             : BasicAuth::Verdict::Denied;
    if (user) MHD_free(user);
    if (password) MHD_free(password);
    if (verdict == BasicAuth::Verdict::TooMany)
      ex.reply(429, "too many authentication attempts, try again later\n");
    if (verdict == BasicAuth::Verdict::Denied) {
      static const char kDenied[] = "unauthorized\n";
      MHD_Response* r = MHD_create_response_from_buffer(
          sizeof kDenied - 1, const_cast<char*>(kDenied), MHD_RESPMEM_PERSISTENT);
      if (!r) return MHD_NO;
      const MHD_Result ok = MHD_queue_basic_auth_fail_response(c, "sonde", r);
      MHD_destroy_response(r);
      return ok;
    }
  }
  if (!ex.answered && !ex.suspended) self->answer(ex, c, url, method);
  if (!ex.answered) {
    // The probe replies later: hold the request open until then.
    MHD_suspend_connection(c);
    ex.suspended = true;
    return MHD_YES;
  }
  MHD_Response* r =
      MHD_create_response_from_buffer(ex.body.size(), ex.body.data(), MHD_RESPMEM_MUST_COPY);
  if (!r) return MHD_NO;
  MHD_add_response_header(r, MHD_HTTP_HEADER_CONTENT_TYPE, ex.type);
  const MHD_Result ok = MHD_queue_response(c, ex.status, r);
  MHD_destroy_response(r);
  return ok;
}

void HttpServer::onCompleted(void*, MHD_Connection*, void** conCls, MHD_RequestTerminationCode) {
  auto* holder = static_cast<std::shared_ptr<Exchange>*>(*conCls);
  if (!holder) return;
  Exchange& ex = **holder;
  if (ex.server) ex.server->waiting_.erase(&ex);
  ex.server = nullptr;
  ex.connection = nullptr;
  delete holder;
  *conCls = nullptr;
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
  if (path == "/-/reload") {
    if (verb != "POST") return ex.reply(405, "method not allowed: use POST\n");
    std::string error;
    if (!reload(error)) return ex.reply(500, error + "\n");
    return ex.reply(200, std::to_string(modules_.size()) + " modules loaded\n");
  }
  ex.reply(404, "not found: " + std::string(path.substr(0, 200)) + "\n");
}

void HttpServer::startProbe(Exchange& ex, MHD_Connection* c) {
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

  // The exchange keeps what the answer needs: a reload may drop the module.
  ex.module = it->second;
  ex.target = *target;
  ex.debug = debug && *debug == "true";
  ex.startUs = looper_.nowUs();
  waiting_.insert(&ex);
  if (!where->name.empty()) return resolveTarget(ex, *where, *timeout);
  sendProbe(ex, *where, *timeout);
}

void HttpServer::resolveTarget(Exchange& ex, const ProbeTarget& where, uint32_t timeoutMs) {
  // The log shows this command if the name never resolves.
  ex.command = probeCommand(ex.module, where, timeoutMs);
  const std::string why = "cannot resolve " + where.name + ": ";
  if (!resolver_) resolver_ = std::make_unique<net::NameResolver>(looper_);
  // Queries of requests gone or timed out still count until the resolver
  // gives up on them: a scraper sending ever new names meets this bound.
  if (resolver_->pending() >= options_.connectionLimit)
    return onProbeReply(ex, unresolvedReply(why + "too many names resolving at once", false));
  ex.resolving = true;
  Exchange* raw = &ex;
  ex.deadline = mbus::Timer((timeoutMs + mbus::kTimerUnitMs - 1) / mbus::kTimerUnitMs, [raw, why,
                                                                                        timeoutMs] {
    if (!raw->server || !raw->resolving) return;
    raw->resolving = false;
    raw->server->onProbeReply(
        *raw, unresolvedReply(why + "no answer within " + std::to_string(timeoutMs) + " ms", true));
  });
  // The exchange may be gone when the answer comes: it is not kept for it.
  std::weak_ptr<Exchange> weak = ex.shared_from_this();
  resolver_->resolve(where.name, net::Family::Ipv4Only,
                     [weak, where, timeoutMs](const net::NameResolver::Answer& a) {
                       auto ex = weak.lock();
                       if (!ex || !ex->server || !ex->resolving) return;
                       ex->resolving = false;
                       ex->deadline.cancel();
                       ex->server->onResolved(*ex, where, timeoutMs, a);
                     });
}

void HttpServer::onResolved(Exchange& ex, ProbeTarget where, uint32_t timeoutMs,
                            const net::NameResolver::Answer& a) {
  const std::string why = "cannot resolve " + where.name + ": ";
  if (!a.v4) return onProbeReply(ex, unresolvedReply(why + a.error, false));
  const uint64_t spent = (looper_.nowUs() - ex.startUs) / 1000;
  if (spent >= timeoutMs)
    return onProbeReply(
        ex, unresolvedReply(why + "no answer within " + std::to_string(timeoutMs) + " ms", true));
  where.address = a.v4->be;
  ex.resolved = where.name + " is " + a.v4->str();
  // What is left of the probe's time after the name.
  sendProbe(ex, where, timeoutMs - uint32_t(spent));
}

void HttpServer::sendProbe(Exchange& ex, const ProbeTarget& where, uint32_t timeoutMs) {
  ex.command = probeCommand(ex.module, where, timeoutMs);
  // The road and checks of a command from the bus.
  transport::receiveMessage(
      looper_, ex.command,
      transport::Sender{
          std::make_shared<HttpRoute>(ex.shared_from_this()), false, "http", {}, share_});
}

void HttpServer::onProbeReply(Exchange& ex, const mbus::message& reply) {
  const double took = double(looper_.nowUs() - ex.startUs) / 1e6;
  ProbeResult result = probeResult(ex.module, reply, took);
  result.resolved = ex.resolved;
  const std::string log = probeLogText(ex.module, ex.target, ex.command, result);
  if (ex.debug) {
    ex.reply(200, log);
  } else {
    ex.reply(200, probeMetricsText(ex.module, result), kMetricsType);
  }
  recent_.push_back(
      {unixNow(), ex.module.name, ex.target, log.substr(0, kRecentLogBytes), result.success});
  if (recent_.size() > kRecentProbes) recent_.pop_front();
  waiting_.erase(&ex);
  if (ex.suspended && ex.connection) {
    ex.suspended = false;
    MHD_resume_connection(ex.connection);
    // The daemon picks the answer up on its next run.
    kick_.schedule(looper_);
  }
}

std::string HttpServer::homePage() const {
  std::string out =
      "<!DOCTYPE html>\n<html><head><meta charset=\"utf-8\"><title>sonde</title></head><body>\n"
      "<h1>sonde</h1>\n<p><a href=\"/metrics\">Metrics</a></p>\n<h2>Modules</h2>\n<ul>\n";
  for (const auto& [name, m] : modules_)
    out += "<li>" + htmlEscape(name) + " (" + protocol::proberName(m.script.command) + ", " +
           std::to_string(m.script.timeoutMs) + " ms)</li>\n";
  out +=
      "</ul>\n<h2>Recent probes</h2>\n<table id=\"recent\">\n"
      "<tr><th>Module</th><th>Target</th><th>Result</th><th>Log</th></tr>\n";
  for (auto it = recent_.rbegin(); it != recent_.rend(); ++it)
    out += "<tr class=\"probe\"><td>" + htmlEscape(it->module) + "</td><td>" +
           htmlEscape(it->target) + "</td><td>" + (it->success ? "Success" : "Failure") +
           "</td><td><pre>" + htmlEscape(it->log) + "</pre></td></tr>\n";
  out += "</table>\n</body></html>\n";
  return out;
}

}  // namespace exporter
