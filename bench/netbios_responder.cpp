// A fast NetBIOS name service for benchmarks: answers every node-status query
// that reaches UDP port 137 of any local address with a two-name table,
// batching receives and sends with recvmmsg/sendmmsg.
//
// It binds 0.0.0.0:137, so run it only inside a private network namespace
// (bench/netbios_sweep.sh does): there it harms nobody and sees the queries
// for every 127.x.y.z address.
//
// Usage: netbios_responder [--port N] [--seconds N] [--by-source]
//   Stops after --seconds (default 120) or on SIGTERM/SIGINT; prints the
//   number of answers sent to stderr. --by-source also prints, per source
//   port, the queries that came from it ("source PORT QUERIES"): with one
//   resolver socket per service instance, each instance's share of a sweep.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <map>
#include <string>

namespace {

constexpr int kBatch = 64;
constexpr int kQuerySize = 50;
constexpr int kMaxAnswer = 160;

volatile std::sig_atomic_t stopRequested = 0;
void onSignal(int) {
  stopRequested = 1;
}

// The answer's fixed part after the transaction id: flags, counts, the
// wildcard name, NBSTAT/IN, TTL, RDLENGTH, then two names and statistics.
size_t buildAnswerTemplate(unsigned char* p) {
  size_t n = 0;
  auto put16 = [&](unsigned v) {
    p[n++] = static_cast<unsigned char>(v >> 8);
    p[n++] = static_cast<unsigned char>(v);
  };
  put16(0);  // id, filled per answer
  put16(0x8400);
  put16(0);
  put16(1);
  put16(0);
  put16(0);
  std::memcpy(p + n, " CKAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA", 34);  // with its zero byte
  n += 34;
  put16(0x21);
  put16(1);
  put16(0);
  put16(0);
  const int statistics = 46;
  put16(1 + 2 * 18 + statistics);
  p[n++] = 2;
  const char* names[] = {"BENCHHOST      ", "BENCHGROUP     "};
  for (int i = 0; i < 2; ++i) {
    std::memcpy(p + n, names[i], 15);
    p[n + 15] = 0;
    n += 16;
    put16(i == 1 ? 0x8400 : 0x0400);
  }
  std::memset(p + n, 0, statistics);
  return n + statistics;
}

bool isNodeStatusQuery(const unsigned char* q, unsigned len) {
  return len == kQuerySize && (q[2] & 0x80) == 0 && q[46] == 0 && q[47] == 0x21;
}

}  // namespace

int main(int argc, char** argv) {
  int port = 137;
  int seconds = 120;
  bool bySource = false;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--by-source") {
      bySource = true;
    } else if (a == "--port" && i + 1 < argc) {
      port = std::atoi(argv[++i]);
    } else if (a == "--seconds" && i + 1 < argc) {
      seconds = std::atoi(argv[++i]);
    } else {
      std::fprintf(stderr, "usage: netbios_responder [--port N] [--seconds N] [--by-source]\n");
      return 2;
    }
  }
  std::signal(SIGTERM, onSignal);
  std::signal(SIGINT, onSignal);

  const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  int size = 8 << 20;
  ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
  sockaddr_in any{};
  any.sin_family = AF_INET;
  any.sin_port = htons(static_cast<uint16_t>(port));
  any.sin_addr.s_addr = htonl(INADDR_ANY);
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&any), sizeof any) != 0) {
    std::fprintf(stderr, "netbios_responder: bind 0.0.0.0:%d: %s\n", port, std::strerror(errno));
    return 1;
  }

  // Answers leave from the address each query was sent to, as a real host's
  // do: the service only takes an answer from the host it asked.
  const int one = 1;
  ::setsockopt(fd, IPPROTO_IP, IP_PKTINFO, &one, sizeof one);
  constexpr size_t kControl = CMSG_SPACE(sizeof(in_pktinfo));
  static unsigned char inControl[kBatch][kControl];
  static unsigned char outControl[kBatch][kControl];

  static unsigned char queries[kBatch][512];
  static unsigned char answers[kBatch][kMaxAnswer];
  sockaddr_in sources[kBatch];
  iovec inVec[kBatch], outVec[kBatch];
  mmsghdr in[kBatch], out[kBatch];
  unsigned char answerTemplate[kMaxAnswer];
  const size_t answerSize = buildAnswerTemplate(answerTemplate);
  for (int i = 0; i < kBatch; ++i) {
    std::memcpy(answers[i], answerTemplate, answerSize);
    inVec[i] = {queries[i], sizeof queries[i]};
  }

  // Blocking receives that wake at least every 200 ms to check the clock:
  // one system call per batch, however the queries trickle in.
  timeval wake{0, 200000};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wake, sizeof wake);

  const time_t end = std::time(nullptr) + seconds;
  unsigned long answered = 0, batches = 0;
  std::map<uint16_t, unsigned long> queriesBySource;
  while (!stopRequested && std::time(nullptr) < end) {
    for (int i = 0; i < kBatch; ++i) {
      std::memset(&in[i].msg_hdr, 0, sizeof in[i].msg_hdr);
      in[i].msg_hdr.msg_iov = &inVec[i];
      in[i].msg_hdr.msg_iovlen = 1;
      in[i].msg_hdr.msg_name = &sources[i];
      in[i].msg_hdr.msg_namelen = sizeof sources[i];
      in[i].msg_hdr.msg_control = inControl[i];
      in[i].msg_hdr.msg_controllen = kControl;
    }
    const int got = ::recvmmsg(fd, in, kBatch, MSG_WAITFORONE, nullptr);
    if (got <= 0) continue;
    ++batches;
    int n = 0;
    for (int i = 0; i < got; ++i) {
      if (!isNodeStatusQuery(queries[i], in[i].msg_len)) continue;
      if (bySource) ++queriesBySource[ntohs(sources[i].sin_port)];
      answers[n][0] = queries[i][0];
      answers[n][1] = queries[i][1];
      outVec[n] = {answers[n], answerSize};
      std::memset(&out[n].msg_hdr, 0, sizeof out[n].msg_hdr);
      out[n].msg_hdr.msg_iov = &outVec[n];
      out[n].msg_hdr.msg_iovlen = 1;
      out[n].msg_hdr.msg_name = &sources[i];
      out[n].msg_hdr.msg_namelen = sizeof sources[i];
      for (cmsghdr* c = CMSG_FIRSTHDR(&in[i].msg_hdr); c; c = CMSG_NXTHDR(&in[i].msg_hdr, c)) {
        if (c->cmsg_level != IPPROTO_IP || c->cmsg_type != IP_PKTINFO) continue;
        in_pktinfo info;
        std::memcpy(&info, CMSG_DATA(c), sizeof info);
        in_pktinfo from{};
        from.ipi_spec_dst = info.ipi_addr;
        out[n].msg_hdr.msg_control = outControl[n];
        out[n].msg_hdr.msg_controllen = kControl;
        cmsghdr* o = CMSG_FIRSTHDR(&out[n].msg_hdr);
        o->cmsg_level = IPPROTO_IP;
        o->cmsg_type = IP_PKTINFO;
        o->cmsg_len = CMSG_LEN(sizeof from);
        std::memcpy(CMSG_DATA(o), &from, sizeof from);
      }
      ++n;
    }
    for (int done = 0; done < n;) {
      const int sent = ::sendmmsg(fd, out + done, static_cast<unsigned>(n - done), 0);
      if (sent <= 0) break;
      done += sent;
      answered += static_cast<unsigned long>(sent);
    }
  }
  std::fprintf(stderr, "netbios_responder: %lu answers in %lu receive batches\n", answered,
               batches);
  for (const auto& [port, count] : queriesBySource)
    std::fprintf(stderr, "source %u %lu\n", port, count);
  ::close(fd);
  return 0;
}
