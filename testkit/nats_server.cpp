/*
 * Runs a nats-server child on loopback with a client port and a monitoring port. Both ports are
 * picked once, at construction, so restarts reuse them. start kills any previous process, spawns a
 * new one with the extra arguments and environment, and records readiness once both ports accept
 * TCP. monitor sends a plain HTTP/1.0 GET to the monitoring port and returns the body, and the
 * per-name counters parse the /connz JSON from it.
 */
#include "testkit/nats_server.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "testkit/net.hpp"
#include "testkit/wait.hpp"

namespace testkit {

namespace {

std::map<std::string, long> countByName(const std::string& body, const char* key) {
  std::map<std::string, long> counts;
  // Parsing is done without exceptions, so a malformed or empty body yields an empty map. Counts
  // for connections with the same name are added together, unnamed connections are skipped, and a
  // missing key counts as 0.
  auto j = nlohmann::json::parse(body, nullptr, false);
  if (j.is_discarded() || !j.contains("connections")) return counts;
  for (auto& c : j["connections"])
    if (c.contains("name")) counts[c["name"].get<std::string>()] += c.value(key, 0L);
  return counts;
}

}  // namespace

NatsServer::NatsServer(std::vector<std::string> extra, Env env)
    : extra_(std::move(extra)),
      env_(std::move(env)),
      port_(spareTcpPort()),
      monitorPort_(spareTcpPort()) {
  // Construction still succeeds when the server does not come up; ready() reports the outcome.
  start();
}

bool NatsServer::start() {
  // Resetting the optional destroys the Process, which kills a running child, so the ports are
  // free for the new one.
  kill();
  std::vector<std::string> argv = {"nats-server",
                                   "-a",
                                   "127.0.0.1",
                                   "-p",
                                   std::to_string(port_),
                                   "-m",
                                   std::to_string(monitorPort_)};
  argv.insert(argv.end(), extra_.begin(), extra_.end());
  process_.emplace(Process::spawn(argv, env_));
  // The client port gets waitForTcp's default limit. The monitoring port gets 5 s of its own and
  // is checked only once the client port is up.
  ready_ = waitForTcp(uint16_t(port_)) && waitForTcp(uint16_t(monitorPort_), 5s);
  return ready_;
}

void NatsServer::kill() {
  process_.reset();  // SIGKILL
}

std::string NatsServer::url(const std::string& credentials) const {
  return "nats://" + (credentials.empty() ? "" : credentials + "@") +
         "127.0.0.1:" + std::to_string(port_);
}

std::string NatsServer::monitor(const std::string& path) const {
  // If socket fails, fd is -1; connect then rejects it, and the call takes the empty-result path.
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a = inetAddress(htonl(INADDR_LOOPBACK), uint16_t(monitorPort_));
  if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) < 0) {
    close(fd);
    return {};
  }
  const std::string req = "GET " + path + " HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n";
  // MSG_NOSIGNAL keeps a closed peer from raising SIGPIPE, and a short send counts as a failure.
  if (send(fd, req.data(), req.size(), MSG_NOSIGNAL) != ssize_t(req.size())) {
    close(fd);
    return {};
  }
  std::string resp;
  char buf[65536];
  // HTTP/1.0 makes the server close the connection after its response, so reading to end-of-stream
  // collects all of it. Five seconds without data also ends the read.
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 5000) <= 0) break;
    ssize_t n = recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    resp.append(buf, size_t(n));
  }
  close(fd);
  const size_t body = resp.find("\r\n\r\n");
  // The body follows the first blank line; the headers are thrown away.
  return body == std::string::npos ? std::string() : resp.substr(body + 4);
}

std::map<std::string, long> NatsServer::publishedByName() const {
  // Both counters query the same endpoint, and each call makes its own request, so the two maps
  // can come from different moments.
  return countByName(monitor("/connz?limit=1024"), "in_msgs");
}

std::map<std::string, long> NatsServer::deliveredByName() const {
  return countByName(monitor("/connz?limit=1024"), "out_msgs");
}

}  // namespace testkit
