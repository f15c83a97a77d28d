// NATS bus benchmark: NetBIOS lookups (command 3) through nats-server and
// sonded, 1024 in flight, against a floor measured in the same run: a plain
// libnats responder answering the same requests at once. Prints requests/s
// of each, the ratio to the floor, and the scaling with two sonded.
//
// Runs inside a private network namespace (it re-executes itself under
// `unshare --net`), where bench/netbios_responder (beside this program)
// binds 0.0.0.0:137 and answers for every 127.x.y.z without touching the
// host.
//
// Usage: nats_bench [--sonded PATH] [--seconds N]   (default: sonded beside
// this program's directory, 2 s per run; 15 runs in all)
#include <arpa/inet.h>
#include <nats/nats.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "mbus/codec.hpp"
#include "mbus/reserved.hpp"
#include "mbus/thin_runner.hpp"
#include "mbus/timer.hpp"
#include "protocol/fields.hpp"
#include "testkit/nats_server.hpp"
#include "testkit/process.hpp"
#include "testkit/wait.hpp"
#include "transport/client.hpp"
#include "transport/url/bus_url.hpp"

namespace {

constexpr size_t kInFlight = 1024;

// --- the floor: a plain libnats responder (child mode) ---

std::string floorReply;

void answerAtOnce(natsConnection* nc, natsSubscription*, natsMsg* msg, void*) {
  if (const char* to = natsMsg_GetReply(msg))
    natsConnection_Publish(nc, to, floorReply.data(), int(floorReply.size()));
  natsMsg_Destroy(msg);
}

int runFloor(const std::string& url) {
  mbus::message reply;
  reply.insert<mbus::u32_id>(mbus::FLD_STATUS, mbus::STATUS_OK);
  reply.insert<mbus::u32_id>(FLD_ELAPSED, 0);
  reply.insert<mbus::string_id>(FLD_NAME, "NATSBENCH");
  reply.insert<mbus::string_id>(FLD_GROUP_NAME, "BENCHGROUP");
  mbus::encodeMessage(reply, floorReply);
  natsConnection* nc = nullptr;
  natsSubscription *shared = nullptr, *own = nullptr;
  if (natsConnection_ConnectTo(&nc, url.c_str()) != NATS_OK ||
      natsConnection_QueueSubscribe(&shared, nc, "sonde.cmd", "sonde", answerAtOnce, nullptr) !=
          NATS_OK ||
      natsConnection_Subscribe(&own, nc, "sonde.cmd.floor", answerAtOnce, nullptr) != NATS_OK) {
    fprintf(stderr, "nats_bench: floor responder cannot join %s\n", url.c_str());
    return 1;
  }
  natsSubscription_SetPendingLimits(shared, -1, -1);
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigprocmask(SIG_BLOCK, &set, nullptr);
  int sig;
  sigwait(&set, &sig);
  natsConnection_Destroy(nc);
  return 0;
}

// --- the measuring client ---

struct Result {
  double perSecond = 0;
  uint64_t ok = 0, other = 0;
  std::map<std::string, uint64_t> otherTexts;
};

// Keeps kInFlight lookups going for warm-up plus seconds; counts the
// replies of the measured part.
Result measure(const std::string& url, int seconds, uint32_t code = CMD_NETBIOS_LOOKUP) {
  mbus::ThinRunner loop;
  std::string error;
  transport::ClientOptions options;
  options.timeLimitMs = 500;  // as the lookups carry
  auto client = transport::connectClient(url, error, options);
  if (!client) {
    fprintf(stderr, "nats_bench: %s\n", error.c_str());
    exit(2);
  }
  Result r;
  uint32_t next = 0;
  bool counting = false, sending = true;
  size_t inFlight = 0;
  std::function<void()> launch = [&] {
    mbus::message m;
    m.insert<mbus::u32_id>(FLD_CMD, code);
    m.insert<mbus::be32_id>(FLD_ADDRESS, htonl(0x7f010000u + (next++ & 0xffff)));
    m.insert<mbus::u32_id>(FLD_TIMEOUT, 500);
    ++inFlight;
    client->send(std::move(m), [&](mbus::message&& reply) {
      --inFlight;
      if (counting) {
        const bool expected =
            code == CMD_NETBIOS_LOOKUP
                ? reply.get<mbus::u32_id>(mbus::FLD_STATUS) == mbus::STATUS_OK &&
                      !reply.get<mbus::string_id>(FLD_NAME).empty()
                : reply.get<mbus::u32_id>(mbus::FLD_ERR_CODE) == mbus::ERR_UNKNOWN_COMMAND;
        if (expected)
          ++r.ok;
        else {
          ++r.other;
          ++r.otherTexts[reply.get<mbus::string_id>(mbus::FLD_ERR_TEXT)];
        }
      }
      if (sending) launch();
    });
  };
  for (size_t i = 0; i < kInFlight; ++i) launch();
  const uint64_t start = mbus::ThinRunner::monotonicMs();
  uint64_t countFrom = start + 1000, countTo = countFrom + uint64_t(seconds) * 1000;
  while (mbus::ThinRunner::monotonicMs() < countTo) {
    loop.runOnce(10);
    if (!counting && mbus::ThinRunner::monotonicMs() >= countFrom) {
      counting = true;
      countFrom = mbus::ThinRunner::monotonicMs();
      countTo = countFrom + uint64_t(seconds) * 1000;
    }
  }
  counting = false;
  sending = false;
  const double elapsed = double(mbus::ThinRunner::monotonicMs() - countFrom) / 1000.0;
  r.perSecond = double(r.ok + r.other) / elapsed;
  const uint64_t drainEnd = mbus::ThinRunner::monotonicMs() + 3000;
  while (inFlight > 0 && mbus::ThinRunner::monotonicMs() < drainEnd) loop.runOnce(10);
  return r;
}

Result median(std::vector<Result> runs) {
  std::sort(runs.begin(), runs.end(),
            [](const Result& a, const Result& b) { return a.perSecond < b.perSecond; });
  return runs[runs.size() / 2];
}

void print(const char* what, const Result& r) {
  fflush(stdout);
  printf("%-34s %9.0f req/s  (%llu as expected, %llu other)\n", what, r.perSecond,
         (unsigned long long)r.ok, (unsigned long long)r.other);
  for (auto& [text, n] : r.otherTexts)
    printf("    %llu: %s\n", (unsigned long long)n, text.c_str());
}

}  // namespace

int main(int argc, char** argv) {
  std::string self = argv[0];
  if (argc >= 3 && std::string(argv[1]) == "--floor") return runFloor(argv[2]);
  std::string sonded;
  int seconds = 2;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--sonded" && i + 1 < argc)
      sonded = argv[++i];
    else if (a == "--seconds" && i + 1 < argc)
      seconds = std::max(1, atoi(argv[++i]));
    else {
      fprintf(stderr, "usage: nats_bench [--sonded PATH] [--seconds N]\n");
      return 2;
    }
  }
  const size_t slash = self.rfind('/');
  const std::string benchDir = slash == std::string::npos ? "." : self.substr(0, slash);
  if (sonded.empty()) sonded = benchDir + "/../sonded";
  if (!getenv("SONDE_NATS_BENCH_NETNS")) {
    // A private network namespace: the responder may take port 137 of every
    // loopback address there.
    std::vector<std::string> args = {"unshare", "--net"};
    args.insert(args.end(), argv, argv + argc);
    return testkit::exec(args, {{"SONDE_NATS_BENCH_NETNS", "1"}});
  }
  if (auto lo = testkit::run({"ip", "link", "set", "lo", "up"}); lo.exitStatus != 0) {
    fprintf(stderr, "nats_bench: cannot bring up lo in the namespace: %s\n", lo.err.c_str());
    return 2;
  }
  testkit::NatsServer server;
  const std::string url = server.url();
  auto responder = testkit::Process::spawn({benchDir + "/netbios_responder", "--seconds", "300"});
  if (!server.ready()) {
    fprintf(stderr, "nats_bench: nats-server did not start: %s\n", server.log().c_str());
    return 2;
  }
  constexpr int kRounds = 3;
  printf("NetBIOS lookups through nats-server, %zu in flight, %d s per run, median of %d runs\n",
         kInFlight, seconds, kRounds);

  // Everything runs at once, each addressed on its own subject when it is
  // measured, and the runs alternate: on a shared machine the load that
  // comes and goes then weighs on the floor and the service alike.
  auto floor = testkit::Process::spawn({self, "--floor", url});
  if (!testkit::waitServing(url + "?instance=floor")) {
    fprintf(stderr, "nats_bench: floor not serving: %s\n", floor.output().c_str());
    return 2;
  }
  auto service = [&](const char* name) {
    auto p = testkit::Process::spawn({sonded}, {{"SONDE_BUS", url}, {"SONDE_NAME", name}});
    if (testkit::waitServing(url + "?instance=" + name)) return std::optional(std::move(p));
    fprintf(stderr, "nats_bench: sonded %s not serving: %s\n", name, p.output().c_str());
    return std::optional<testkit::Process>();
  };
  auto one = service("one");
  if (!one) return 2;
  std::vector<Result> floorRuns, oneRuns, bareRuns, groupRuns, oneAgainRuns;
  for (int i = 0; i < kRounds; ++i) {
    floorRuns.push_back(measure(url + "?instance=floor", seconds));
    oneRuns.push_back(measure(url + "?instance=one", seconds));
    // The bus and runtime alone: an unknown command, which the runtime
    // answers at once, with no NetBIOS work.
    bareRuns.push_back(measure(url + "?instance=one", seconds, 99));
  }
  floor.stop(SIGTERM);  // leaves the queue group to the services
  auto two = service("two");
  if (!two) return 2;
  for (int i = 0; i < kRounds; ++i) {
    oneAgainRuns.push_back(measure(url + "?instance=one", seconds));
    groupRuns.push_back(measure(url, seconds));  // queue group: one and two
  }
  two->stop(SIGTERM);
  one->stop(SIGTERM);
  responder.stop(SIGTERM);
  server.kill();

  const Result f = median(floorRuns), o = median(oneRuns), b = median(bareRuns);
  const Result o2 = median(oneAgainRuns), g = median(groupRuns);
  print("floor (plain libnats responder)", f);
  print("one sonded", o);
  print("one sonded, unknown command", b);
  print("one sonded (beside two)", o2);
  print("two sonded (queue group)", g);
  printf("ratio one sonded / floor: %.2f (target >= 0.60)\n", o.perSecond / f.perSecond);
  printf("ratio one sonded answering an unknown command / floor: %.2f\n",
         b.perSecond / f.perSecond);
  printf("scaling two sonded / one: %.2f\n", g.perSecond / o2.perSecond);
  return 0;
}
