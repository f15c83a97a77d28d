// NATS bus benchmark: NetBIOS lookups (command 3) through nats-server and
// sonded, 1024 in flight, against a floor measured in the same run: a plain
// libnats responder answering the same requests at once. Prints requests/s
// of each, the ratio to the floor, and the scaling with two sonded.
//
// Runs inside a private network namespace (it re-executes itself under
// `unshare --net`), where its own small NetBIOS responder binds
// 0.0.0.0:137 and answers for every 127.x.y.z without touching the host.
//
// Usage: nats_bench [--sonded PATH] [--seconds N]   (default: sonded beside
// this program's directory, 3 s per run)
#include <arpa/inet.h>
#include <fcntl.h>
#include <nats/nats.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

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
#include "mbus/client.hpp"
#include "mbus/codec.hpp"
#include "mbus/reserved.hpp"
#include "mbus/thin_runner.hpp"
#include "mbus/timer.hpp"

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

// --- the NetBIOS responder (child mode) ---

// A node-status answer with a unique and a group name; the transaction id
// is copied from each query.
size_t nodeStatusAnswer(unsigned char* p) {
  size_t n = 0;
  auto put16 = [&](unsigned v) {
    p[n++] = static_cast<unsigned char>(v >> 8);
    p[n++] = static_cast<unsigned char>(v);
  };
  put16(0);
  put16(0x8400);
  put16(0);
  put16(1);
  put16(0);
  put16(0);
  p[n++] = 0x20;
  p[n++] = 'C';
  p[n++] = 'K';
  for (int i = 0; i < 30; ++i) p[n++] = 'A';
  p[n++] = 0;
  put16(0x21);
  put16(1);
  put16(0);
  put16(0);
  constexpr int kStatistics = 46;
  put16(1 + 2 * 18 + kStatistics);
  p[n++] = 2;
  const char* names[] = {"NATSBENCH      ", "BENCHGROUP     "};
  for (int i = 0; i < 2; ++i) {
    memcpy(p + n, names[i], 15);
    p[n + 15] = 0;
    n += 16;
    put16(i == 1 ? 0x8400 : 0x0400);
  }
  memset(p + n, 0, kStatistics);
  return n + kStatistics;
}

int runResponder() {
  int fd = socket(AF_INET, SOCK_DGRAM, 0);
  int size = 8 << 20;
  setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
  setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
  sockaddr_in any{};
  any.sin_family = AF_INET;
  any.sin_port = htons(137);
  if (bind(fd, reinterpret_cast<sockaddr*>(&any), sizeof any) < 0) {
    perror("nats_bench: responder: bind 0.0.0.0:137");
    return 1;
  }
  constexpr int kBatch = 64;
  static unsigned char in[kBatch][512], out[kBatch][256];
  sockaddr_in from[kBatch];
  iovec inv[kBatch], outv[kBatch];
  mmsghdr inm[kBatch], outm[kBatch];
  const size_t answerSize = nodeStatusAnswer(out[0]);
  for (int i = 0; i < kBatch; ++i) {
    memcpy(out[i], out[0], answerSize);
    inv[i] = {in[i], sizeof in[i]};
    inm[i] = {};
    inm[i].msg_hdr.msg_iov = &inv[i];
    inm[i].msg_hdr.msg_iovlen = 1;
    inm[i].msg_hdr.msg_name = &from[i];
    inm[i].msg_hdr.msg_namelen = sizeof from[i];
  }
  for (;;) {
    for (auto& m : inm) m.msg_hdr.msg_namelen = sizeof(sockaddr_in);
    const int n = recvmmsg(fd, inm, kBatch, MSG_WAITFORONE, nullptr);
    if (n <= 0) continue;
    int k = 0;
    for (int i = 0; i < n; ++i) {
      if (inm[i].msg_len != 50) continue;
      out[k][0] = in[i][0];
      out[k][1] = in[i][1];
      outv[k] = {out[k], answerSize};
      outm[k] = {};
      outm[k].msg_hdr.msg_iov = &outv[k];
      outm[k].msg_hdr.msg_iovlen = 1;
      outm[k].msg_hdr.msg_name = &from[i];
      outm[k].msg_hdr.msg_namelen = sizeof from[i];
      ++k;
    }
    for (int sent = 0; sent < k;) {
      const int r = sendmmsg(fd, outm + sent, unsigned(k - sent), 0);
      if (r <= 0) break;
      sent += r;
    }
  }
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
  auto client = mbus::connectClient(url, error);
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

void print(const char* what, const Result& r) {
  printf("%-34s %9.0f req/s  (%llu as expected, %llu other)\n", what, r.perSecond,
         (unsigned long long)r.ok, (unsigned long long)r.other);
  for (auto& [text, n] : r.otherTexts)
    printf("    %llu: %s\n", (unsigned long long)n, text.c_str());
}

}  // namespace

int main(int argc, char** argv) {
  std::string self = argv[0];
  if (argc >= 2 && std::string(argv[1]) == "--responder") return runResponder();
  if (argc >= 3 && std::string(argv[1]) == "--floor") return runFloor(argv[2]);
  std::string sonded;
  int seconds = 3;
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
  if (sonded.empty()) {
    const size_t slash = self.rfind('/');
    sonded = (slash == std::string::npos ? std::string(".") : self.substr(0, slash)) + "/../sonded";
  }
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
  pid_t responder = spawn({self, "--responder"});
  if (!waitAccepting(port)) {
    fprintf(stderr, "nats_bench: nats-server did not start\n");
    return 2;
  }
  printf("NetBIOS lookups through nats-server, %zu in flight, %d s per run\n", kInFlight, seconds);

  pid_t floor = spawn({self, "--floor", url});
  if (!waitServing(url, "floor")) return fprintf(stderr, "nats_bench: floor not serving\n"), 2;
  const Result floorResult = measure(url, seconds);
  stopChild(floor);
  print("floor (plain libnats responder)", floorResult);

  auto service = [&](const char* name) {
    pid_t pid = spawn({sonded}, {{"SONDE_BUS", url}, {"SONDE_NAME", name}});
    if (!waitServing(url, name)) {
      fprintf(stderr, "nats_bench: sonded %s not serving\n", name);
      exit(2);
    }
    return pid;
  };
  pid_t one = service("one");
  const Result oneResult = measure(url, seconds);
  print("one sonded", oneResult);
  // The same through the bus and runtime alone: an unknown command, which
  // the runtime answers at once, with no NetBIOS work.
  const Result bareResult = measure(url, seconds, 99);
  print("one sonded, unknown command", bareResult);
  pid_t two = service("two");
  const Result twoResult = measure(url, seconds);
  print("two sonded", twoResult);
  stopChild(two);
  stopChild(one);
  stopChild(responder);
  stopChild(server);

  printf("ratio one sonded / floor: %.2f (target >= 0.60)\n",
         oneResult.perSecond / floorResult.perSecond);
  printf("ratio one sonded answering an unknown command / floor: %.2f\n",
         bareResult.perSecond / floorResult.perSecond);
  printf("scaling two sonded / one: %.2f\n", twoResult.perSecond / oneResult.perSecond);
  return 0;
}
