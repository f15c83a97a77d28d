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
#include <fcntl.h>
#include <nats/nats.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bus/fields.hpp"
#include "mbus/codec.hpp"
#include "mbus/reserved.hpp"
#include "mbus/thin_runner.hpp"
#include "mbus/timer.hpp"
#include "transport/client.hpp"

extern char** environ;

namespace {

constexpr size_t kInFlight = 1024;

// --- child processes ---

pid_t spawn(std::vector<std::string> argv, const std::map<std::string, std::string>& env = {}) {
  std::vector<std::string> envs;
  for (char** e = environ; *e; ++e) envs.push_back(*e);
  for (auto& [k, v] : env) envs.push_back(k + "=" + v);
  std::vector<char*> args, envp;
  for (auto& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  for (auto& e : envs) envp.push_back(e.data());
  envp.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_adddup2(&fa, 1, 2);
  pid_t pid = -1;
  if (posix_spawnp(&pid, args[0], &fa, nullptr, args.data(), envp.data()) != 0) {
    fprintf(stderr, "nats_bench: cannot start %s\n", args[0]);
    exit(2);
  }
  posix_spawn_file_actions_destroy(&fa);
  return pid;
}

void stopChild(pid_t pid) {
  if (pid <= 0) return;
  kill(pid, SIGTERM);
  for (int i = 0; i < 500; ++i) {
    if (waitpid(pid, nullptr, WNOHANG) == pid) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  kill(pid, SIGKILL);
  waitpid(pid, nullptr, 0);
}

int spareTcpPort() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  close(fd);
  return ntohs(a.sin_port);
}

bool waitAccepting(int port) {
  for (int i = 0; i < 500; ++i) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(uint16_t(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const bool ok = connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    close(fd);
    if (ok) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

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

// Asks the instance by name until it answers: its subscriptions are in.
bool waitServing(const std::string& url, const std::string& name) {
  mbus::ThinRunner loop;
  std::string error;
  auto client = mbus::connectClient(url + "?instance=" + name, error);
  if (!client) return false;
  for (int i = 0; i < 100; ++i) {
    bool answered = false;
    mbus::message m;
    m.insert<mbus::u32_id>(FLD_CMD, 99);
    m.insert<mbus::u32_id>(FLD_TIMEOUT, 50);
    client->send(m, [&](mbus::message&&) { answered = true; });
    const uint64_t end = mbus::ThinRunner::monotonicMs() + 100;
    while (!answered && mbus::ThinRunner::monotonicMs() < end) loop.runOnce(10);
    if (answered) return true;
  }
  return false;
}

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
  mbus::ClientOptions options;
  options.timeLimitMs = 500;  // as the lookups carry
  auto client = mbus::connectClient(url, error, options);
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
    setenv("SONDE_NATS_BENCH_NETNS", "1", 1);
    std::vector<char*> args = {const_cast<char*>("unshare"), const_cast<char*>("--net")};
    for (int i = 0; i < argc; ++i) args.push_back(argv[i]);
    args.push_back(nullptr);
    execvp("unshare", args.data());
    perror("nats_bench: unshare --net");
    return 2;
  }
  if (system("ip link set lo up") != 0) {
    fprintf(stderr, "nats_bench: cannot bring up lo in the namespace\n");
    return 2;
  }
  const int port = spareTcpPort();
  const std::string url = "nats://127.0.0.1:" + std::to_string(port);
  pid_t server = spawn({"nats-server", "-a", "127.0.0.1", "-p", std::to_string(port)});
  pid_t responder = spawn({benchDir + "/netbios_responder", "--seconds", "300"});
  if (!waitAccepting(port)) {
    fprintf(stderr, "nats_bench: nats-server did not start\n");
    return 2;
  }
  constexpr int kRounds = 3;
  printf("NetBIOS lookups through nats-server, %zu in flight, %d s per run, median of %d runs\n",
         kInFlight, seconds, kRounds);

  // Everything runs at once, each addressed on its own subject when it is
  // measured, and the runs alternate: on a shared machine the load that
  // comes and goes then weighs on the floor and the service alike.
  pid_t floor = spawn({self, "--floor", url});
  if (!waitServing(url, "floor")) return fprintf(stderr, "nats_bench: floor not serving\n"), 2;
  auto service = [&](const char* name) {
    pid_t pid = spawn({sonded}, {{"SONDE_BUS", url}, {"SONDE_NAME", name}});
    if (!waitServing(url, name)) {
      fprintf(stderr, "nats_bench: sonded %s not serving\n", name);
      exit(2);
    }
    return pid;
  };
  pid_t one = service("one");
  std::vector<Result> floorRuns, oneRuns, bareRuns, groupRuns, oneAgainRuns;
  for (int i = 0; i < kRounds; ++i) {
    floorRuns.push_back(measure(url + "?instance=floor", seconds));
    oneRuns.push_back(measure(url + "?instance=one", seconds));
    // The bus and runtime alone: an unknown command, which the runtime
    // answers at once, with no NetBIOS work.
    bareRuns.push_back(measure(url + "?instance=one", seconds, 99));
  }
  stopChild(floor);  // leaves the queue group to the services
  pid_t two = service("two");
  for (int i = 0; i < kRounds; ++i) {
    oneAgainRuns.push_back(measure(url + "?instance=one", seconds));
    groupRuns.push_back(measure(url, seconds));  // queue group: one and two
  }
  stopChild(two);
  stopChild(one);
  stopChild(responder);
  stopChild(server);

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
