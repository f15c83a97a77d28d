// The floor for the NetBIOS sweep benchmark: the least a program must do to
// look up a range of hosts. One UDP socket sends the same 50-byte node-status
// queries to every address, at most --inflight unanswered at once, and counts
// the answers by transaction id. No bus, no timers, no per-lookup objects.
// Queries leave in batches of one sendmmsg and answers arrive in batches of
// one recvmmsg: one system call per datagram would measure the kernel's entry
// and exit, not what the machine can do.
//
// Usage: netbios_floor [--inflight N] [--timeout-ms N] FIRST_ADDRESS COUNT
// Prints: "floor: A answered of N in S s, R lookups/s".
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "netbios/netbios_packet.hpp"
#include "support/ip_addr.hpp"

namespace {

using Clock = std::chrono::steady_clock;
constexpr uint32_t kIds = 65000;  // the same id space as the service
constexpr unsigned kBatch = 64;   // datagrams per sendmmsg / recvmmsg
constexpr size_t kAnswerBytes = 1024;

}  // namespace

int main(int argc, char** argv) {
  int inflightLimit = 1024;
  int timeoutMs = 10000;
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--inflight" && i + 1 < argc) {
      inflightLimit = std::atoi(argv[++i]);
    } else if (a == "--timeout-ms" && i + 1 < argc) {
      timeoutMs = std::atoi(argv[++i]);
    } else {
      args.push_back(a);
    }
  }
  const auto first = args.size() == 2 ? support::IPAddr::parse(args[0]) : std::nullopt;
  if (!first || inflightLimit < 1 || inflightLimit > static_cast<int>(kIds)) {
    std::fprintf(stderr, "usage: netbios_floor [--inflight N] [--timeout-ms N] FIRST COUNT\n");
    return 2;
  }
  const uint32_t count = static_cast<uint32_t>(std::strtoul(args[1].c_str(), nullptr, 10));

  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK, 0);
  // The same receive buffer as the service's shared socket, so neither loses
  // the first burst of answers.
  const int receiveBuffer = 4 << 20;
  ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
  sockaddr_in local{};
  local.sin_family = AF_INET;
  ::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local);

  // Per id: when its query left, or empty when free.
  std::vector<Clock::time_point> sentAt(kIds);
  std::vector<bool> busy(kIds, false);
  uint32_t nextId = 0, sent = 0, answered = 0, expired = 0;
  int inflight = 0;
  const auto start = Clock::now();
  auto lastScan = start;

  // Per batch slot: the query, its destination and the message header.
  std::array<std::array<uint8_t, 64>, kBatch> queries{};
  std::array<sockaddr_in, kBatch> destinations{};
  std::array<iovec, kBatch> sendIov{};
  std::array<mmsghdr, kBatch> sendMsgs{};
  std::array<uint32_t, kBatch> batchIds{};
  std::array<std::array<uint8_t, kAnswerBytes>, kBatch> answers{};
  std::array<iovec, kBatch> recvIov{};
  std::array<mmsghdr, kBatch> recvMsgs{};
  for (unsigned i = 0; i < kBatch; ++i) {
    recvIov[i] = {answers[i].data(), kAnswerBytes};
    recvMsgs[i].msg_hdr.msg_iov = &recvIov[i];
    recvMsgs[i].msg_hdr.msg_iovlen = 1;
  }

  while (sent < count || inflight > 0) {
    while (sent < count && inflight < inflightLimit) {
      unsigned batch = 0;
      uint32_t id = nextId;
      while (batch < kBatch && sent + batch < count &&
             inflight + static_cast<int>(batch) < inflightLimit) {
        while (busy[id]) id = (id + 1) % kIds;
        const auto query = NetbiosPacket::statusQuery(id);
        std::memcpy(queries[batch].data(), query.data(), query.size());
        sendIov[batch] = {queries[batch].data(), query.size()};
        destinations[batch] = {};
        destinations[batch].sin_family = AF_INET;
        destinations[batch].sin_port = htons(137);
        destinations[batch].sin_addr.s_addr =
            support::IPAddr::fromHost(first->host() + sent + batch).be;
        sendMsgs[batch] = {};
        sendMsgs[batch].msg_hdr.msg_name = &destinations[batch];
        sendMsgs[batch].msg_hdr.msg_namelen = sizeof(sockaddr_in);
        sendMsgs[batch].msg_hdr.msg_iov = &sendIov[batch];
        sendMsgs[batch].msg_hdr.msg_iovlen = 1;
        batchIds[batch] = id;
        busy[id] = true;  // reserved so the next slot takes another id
        id = (id + 1) % kIds;
        ++batch;
      }
      const int n = ::sendmmsg(fd, sendMsgs.data(), batch, 0);
      const unsigned left = n < 0 ? 0 : static_cast<unsigned>(n);
      const auto now = Clock::now();
      for (unsigned i = 0; i < batch; ++i) {
        if (i < left) {
          sentAt[batchIds[i]] = now;
        } else {
          busy[batchIds[i]] = false;  // not sent: the id is free again
        }
      }
      sent += left;
      inflight += static_cast<int>(left);
      nextId = left > 0 ? (batchIds[left - 1] + 1) % kIds : nextId;
      if (left < batch) break;  // send buffer full: read answers first
    }
    for (;;) {
      const int n = ::recvmmsg(fd, recvMsgs.data(), kBatch, MSG_DONTWAIT, nullptr);
      if (n <= 0) break;
      for (int i = 0; i < n; ++i) {
        const uint8_t* buf = answers[i].data();
        if (recvMsgs[i].msg_len < 57) continue;
        const uint32_t id = static_cast<uint32_t>(buf[0]) << 8 | buf[1];
        if (id >= kIds || !busy[id]) continue;
        busy[id] = false;
        --inflight;
        ++answered;
      }
      if (static_cast<unsigned>(n) < kBatch) break;
    }
    const auto now = Clock::now();
    if (now - lastScan > std::chrono::milliseconds(100)) {
      lastScan = now;
      for (uint32_t id = 0; id < kIds; ++id) {
        if (busy[id] && now - sentAt[id] > std::chrono::milliseconds(timeoutMs)) {
          busy[id] = false;
          --inflight;
          ++expired;
        }
      }
    }
    pollfd p{fd, POLLIN, 0};
    if (inflight >= inflightLimit || sent == count) ::poll(&p, 1, 10);
  }
  const double s = std::chrono::duration<double>(Clock::now() - start).count();
  std::printf("floor: %u answered of %u in %.3f s, %.0f lookups/s (%u timed out)\n", answered,
              count, s, count / s, expired);
  ::close(fd);
  return answered == count ? 0 : 1;
}
