// SONDE_HTTP and SONDE_MODULES: the runtime's settings for its HTTP road,
// and SIGHUP for module reloads.
#include <arpa/inet.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cstdlib>

#include "exporter/http_server.hpp"
#include "mbus/diagnostics.hpp"

namespace exporter {

bool parseHttpAddress(const std::string& text, sockaddr_in& out, std::string& error) {
  std::string host = "127.0.0.1";
  std::string port = text;
  if (const size_t colon = text.rfind(':'); colon != std::string::npos) {
    host = text.substr(0, colon);
    port = text.substr(colon + 1);
  }
  out = sockaddr_in{};
  out.sin_family = AF_INET;
  if (host.empty() || inet_pton(AF_INET, host.c_str(), &out.sin_addr) != 1) {
    error = "SONDE_HTTP: '" + text + "': the address must be an IPv4 address (ADDR:PORT or PORT)";
    return false;
  }
  unsigned long p = 0;
  // At most five digits, each checked before strtoul, so no sign, space or overflow gets through;
  // "70000" passes this check and then fails the range test. Port 0 is accepted.
  bool ok = !port.empty() && port.size() <= 5;
  for (char c : port) ok = ok && c >= '0' && c <= '9';
  if (ok) p = strtoul(port.c_str(), nullptr, 10);
  if (!ok || p > 65535) {
    error = "SONDE_HTTP: '" + text + "': the port must be a number from 0 to 65535";
    return false;
  }
  out.sin_port = htons(uint16_t(p));
  return true;
}

std::unique_ptr<HttpServer> startConfiguredHttp(mbus::Looper& looper, std::string& error) {
  error.clear();
  const char* http = getenv("SONDE_HTTP");
  // An unset or empty SONDE_HTTP returns null with an empty error, which tells the caller that
  // HTTP is off rather than failed.
  if (!http || !*http) return nullptr;
  HttpOptions options;
  // The address is parsed before any signal mask change or socket, so a bad value leaves the
  // process untouched.
  if (!parseHttpAddress(http, options.address, error)) return nullptr;
  if (const char* modules = getenv("SONDE_MODULES"); modules && *modules)
    options.modulesPath = modules;
  if (const char* web = getenv("SONDE_WEB_CONFIG"); web && *web) options.webConfigPath = web;
  // SIGHUP is blocked before any thread starts (libnats starts some), so it
  // reaches the loop's descriptor and never ends the process.
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGHUP);
  sigprocmask(SIG_BLOCK, &set, nullptr);
  auto server = HttpServer::start(looper, options, error);
  if (!server) return nullptr;
  // The same blocked set is handed to the server for its hangup watch.
  server->watchHangup(set);
  char host[INET_ADDRSTRLEN] = "";
  inet_ntop(AF_INET, &options.address.sin_addr, host, sizeof host);
  mbus::diag() << "http: listening on " << host << ":" << server->port() << ", "
               << server->modules().size() << " modules";
  return server;
}

}  // namespace exporter
