// NATS stop benchmark: what a sonded stopped by SIGTERM loses. 10,000
// NetBIOS lookups of a silent address are in the service (each would wait
// 60 s) when the signal comes; each should come back "service stopping"
// once the stop's grace is over. Prints, per round, "lost N of 10000", the
// other outcomes, how long the stop took and the exit status.
//
// Runs inside a private network namespace (it re-executes itself under
// `unshare --net`), where nothing answers the lookups.
//
// Usage: nats_stop [--sonded PATH] [--rounds N]   (default: sonded beside
// this program's directory, 3 rounds)
#include <signal.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "mbus/reserved.hpp"
#include "mbus/thin_runner.hpp"
#include "protocol/fields.hpp"
#include "testkit/nats_server.hpp"
#include "testkit/process.hpp"
#include "testkit/wait.hpp"
#include "transport/client.hpp"
#include "transport/url/bus_url.hpp"

namespace {

constexpr size_t kRequests = 10000;
// 127.77.0.1 in network order: no one listens there in the namespace.
constexpr uint32_t kSilent = 0x01004d7f;

using Clock = std::chrono::steady_clock;

bool runUntil(mbus::ThinRunner& loop, const std::function<bool()>& done,
              std::chrono::seconds limit) {
  const auto end = Clock::now() + limit;
  while (!done() && Clock::now() < end) loop.runOnce(10);
  return done();
}

// One round; false when it could not be run.
bool round(int n, testkit::NatsServer& server, const std::string& sonded) {
  const std::string name = "stop" + std::to_string(n);
  const std::string url = server.url() + "?instance=" + name;
  auto service =
      testkit::Process::spawn({sonded}, {{"SONDE_BUS", server.url()}, {"SONDE_NAME", name}});
  if (!testkit::waitServing(url)) {
    fprintf(stderr, "nats_stop: sonded not serving: %s\n", service.output().c_str());
    return false;
  }
  const std::string connection = "sonded " + name;
  const long before = server.deliveredByName()[connection];
  mbus::ThinRunner loop;
  std::string error;
  transport::ClientOptions options;
  options.timeLimitMs = 60000;
  auto client = transport::connectClient(loop, url, error, options);
  if (!client) {
    fprintf(stderr, "nats_stop: %s\n", error.c_str());
    return false;
  }
  size_t answered = 0;
  std::map<std::string, size_t> outcomes;
  for (size_t i = 0; i < kRequests; ++i) {
    mbus::message m;
    m.insert<mbus::u32_id>(FLD_CMD, CMD_NETBIOS_LOOKUP);
    m.insert<mbus::be32_id>(FLD_ADDRESS, kSilent);
    m.insert<mbus::u32_id>(FLD_TIMEOUT, 60000);
    client->send(std::move(m), [&](mbus::message&& r) {
      ++answered;
      ++outcomes[r.get<mbus::string_id>(mbus::FLD_ERR_TEXT)];
    });
  }
  if (!runUntil(
          loop, [&] { return server.deliveredByName()[connection] - before >= long(kRequests); },
          std::chrono::seconds(60))) {
    fprintf(stderr, "nats_stop: the requests did not all reach the service\n");
    return false;
  }
  const auto signalled = Clock::now();
  kill(service.pid(), SIGTERM);
  auto stopped = signalled;
  runUntil(
      loop,
      [&] {
        if (service.running()) return false;
        if (stopped == signalled) stopped = Clock::now();
        return answered == kRequests;
      },
      std::chrono::seconds(30));
  const int status = service.wait(std::chrono::seconds(0));
  printf("round %d: lost %zu of %zu; stop took %.2f s, exit status %d\n", n, kRequests - answered,
         kRequests, std::chrono::duration<double>(stopped - signalled).count(), status);
  for (const auto& [text, count] : outcomes) printf("    %zu: %s\n", count, text.c_str());
  fflush(stdout);
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string self = argv[0];
  std::string sonded;
  int rounds = 3;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--sonded" && i + 1 < argc)
      sonded = argv[++i];
    else if (a == "--rounds" && i + 1 < argc)
      rounds = std::max(1, atoi(argv[++i]));
    else {
      fprintf(stderr, "usage: nats_stop [--sonded PATH] [--rounds N]\n");
      return 2;
    }
  }
  const size_t slash = self.rfind('/');
  if (sonded.empty())
    sonded = (slash == std::string::npos ? "." : self.substr(0, slash)) + "/../sonded";
  if (!getenv("SONDE_NATS_STOP_NETNS")) {
    std::vector<std::string> args = {"unshare", "--net"};
    args.insert(args.end(), argv, argv + argc);
    return testkit::exec(args, {{"SONDE_NATS_STOP_NETNS", "1"}});
  }
  if (auto lo = testkit::run({"ip", "link", "set", "lo", "up"}); lo.exitStatus != 0) {
    fprintf(stderr, "nats_stop: cannot bring up lo in the namespace: %s\n", lo.err.c_str());
    return 2;
  }
  testkit::NatsServer server;
  if (!server.ready()) {
    fprintf(stderr, "nats_stop: nats-server did not start: %s\n", server.log().c_str());
    return 2;
  }
  printf("SIGTERM with %zu NetBIOS lookups in one sonded, through nats-server\n", kRequests);
  for (int n = 1; n <= rounds; ++n)
    if (!round(n, server, sonded)) return 2;
  return 0;
}
