#include "net/name_resolver.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstring>

namespace net {

namespace {

// Per try; two tries per server. A server that does not answer costs a
// name at most a few seconds, and all names wait for it together.
constexpr int kTryTimeoutMs = 2000;
constexpr int kTries = 2;
// Hundreds of names are asked at once and their answers come back in a
// burst; the system's default buffer drops part of it, and each dropped
// answer then costs a whole try.
constexpr int kReceiveBufferBytes = 1 << 20;

}  // namespace

struct NameResolver::Query {
  NameResolver* resolver;
  Family family;
  Done done;
};

NameResolver::NameResolver(mbus::ThinRunner& loop) : loop_(loop), answers_(loop) {
  // Once per process; later calls only count.
  if (int rc = ares_library_init(ARES_LIB_INIT_ALL); rc != ARES_SUCCESS) {
    initError_ = ares_strerror(rc);
    return;
  }
  ares_options options{};
  options.sock_state_cb = &NameResolver::socketState;
  options.sock_state_cb_data = this;
  options.timeout = kTryTimeoutMs;
  options.tries = kTries;
  options.socket_receive_buffer_size = kReceiveBufferBytes;
  // DNS only: the hosts file is hosts_'s.
  char lookups[] = "b";
  options.lookups = lookups;
  const int mask = ARES_OPT_SOCK_STATE_CB | ARES_OPT_TIMEOUTMS | ARES_OPT_TRIES |
                   ARES_OPT_SOCK_RCVBUF | ARES_OPT_LOOKUPS;
  if (int rc = ares_init_options(&channel_, &options, mask); rc != ARES_SUCCESS) {
    initError_ = ares_strerror(rc);
    channel_ = nullptr;
  }
}

NameResolver::~NameResolver() {
  timer_.cancel();
  if (channel_) {
    // Calls every callback still owed with ARES_EDESTRUCTION; they only
    // free their query then.
    ares_destroy(channel_);
    channel_ = nullptr;
  }
  watches_.clear();
  ares_library_cleanup();
}

void NameResolver::socketState(void* self, ares_socket_t fd, int readable, int writable) {
  auto* r = static_cast<NameResolver*>(self);
  const unsigned interest = (readable ? mbus::EV_READ : 0u) | (writable ? mbus::EV_WRITE : 0u);
  auto it = r->watches_.find(fd);
  if (interest == 0) {
    // c-ares closes the socket after this: out of the loop first.
    if (it != r->watches_.end()) r->watches_.erase(it);
    return;
  }
  if (it == r->watches_.end()) {
    auto watch = std::make_unique<mbus::IoWatch>();
    (void)watch->start(r->loop_, fd, interest,
                       [r, fd](unsigned events) { r->process(fd, events); });
    r->watches_.emplace(fd, std::move(watch));
  } else {
    (void)it->second->setInterest(interest);
  }
}

void NameResolver::process(int fd, unsigned events) {
  ares_process_fd(channel_, (events & mbus::EV_READ) ? fd : ARES_SOCKET_BAD,
                  (events & mbus::EV_WRITE) ? fd : ARES_SOCKET_BAD);
  armTimer();
}

void NameResolver::armTimer() {
  if (!channel_ || pending_ == 0) {
    timer_.cancel();
    return;
  }
  timeval tv;
  if (!ares_timeout(channel_, nullptr, &tv)) {
    timer_.cancel();
    return;
  }
  const uint64_t ms = uint64_t(tv.tv_sec) * 1000 + uint64_t(tv.tv_usec) / 1000;
  timer_ = mbus::Timer(loop_, mbus::timerUnitsFor(ms), [this] {
    // Retries and timeouts happen here.
    ares_process_fd(channel_, ARES_SOCKET_BAD, ARES_SOCKET_BAD);
    armTimer();
  });
}

std::optional<NameResolver::Answer> NameResolver::fromHosts(const std::string& name,
                                                            Family family) {
  const HostsTable::Entry* e = hosts_.find(name, mbus::ThinRunner::monotonicMs());
  if (!e) return std::nullopt;
  Answer a;
  if (family != Family::Ipv6Only) a.v4 = e->v4;
  if (family != Family::Ipv4Only) a.v6 = e->v6;
  if (!a.v4 && !a.v6) return std::nullopt;
  return a;
}

void NameResolver::resolve(const std::string& name, Family family, Done done) {
  // Known at once (the hosts file, or a resolver that did not start): still
  // told from the loop.
  if (auto known = fromHosts(name, family)) {
    answers_.push([done = std::move(done), a = *known] { done(a); });
    return;
  }
  if (!channel_) {
    answers_.push(
        [done = std::move(done), a = Answer{std::nullopt, std::nullopt, initError_}] { done(a); });
    return;
  }
  ares_addrinfo_hints hints{};
  hints.ai_family = family == Family::Ipv4Only   ? AF_INET
                    : family == Family::Ipv6Only ? AF_INET6
                                                 : AF_UNSPEC;
  // No sorting by destination: it would connect a socket per address.
  hints.ai_flags = ARES_AI_NOSORT;
  ++pending_;
  auto* q = new Query{this, family, std::move(done)};
  ares_getaddrinfo(channel_, name.c_str(), nullptr, &hints, &NameResolver::answered, q);
  armTimer();
}

void NameResolver::answered(void* arg, int status, int, ares_addrinfo* info) {
  std::unique_ptr<Query> q(static_cast<Query*>(arg));
  --q->resolver->pending_;
  if (status == ARES_EDESTRUCTION) {
    if (info) ares_freeaddrinfo(info);
    return;
  }
  Answer a;
  if (status != ARES_SUCCESS && status != ARES_ENODATA) {
    a.error = ares_strerror(status);
  } else {
    for (const ares_addrinfo_node* n = info ? info->nodes : nullptr; n; n = n->ai_next) {
      if (n->ai_family == AF_INET && !a.v4 && q->family != Family::Ipv6Only) {
        a.v4 = support::IPAddr{reinterpret_cast<const sockaddr_in*>(n->ai_addr)->sin_addr.s_addr};
      } else if (n->ai_family == AF_INET6 && !a.v6 && q->family != Family::Ipv4Only) {
        support::IP6Addr v6;
        memcpy(v6.bytes.data(), &reinterpret_cast<const sockaddr_in6*>(n->ai_addr)->sin6_addr, 16);
        a.v6 = v6;
      }
    }
    // The name exists without an address of the family asked: say which.
    if (!a.v4 && !a.v6)
      a.error = q->family == Family::Ipv4Only   ? "no IPv4 address"
                : q->family == Family::Ipv6Only ? "no IPv6 address"
                                                : "no address";
  }
  if (info) ares_freeaddrinfo(info);
  q->resolver->answers_.push([done = std::move(q->done), a = std::move(a)] { done(a); });
}

}  // namespace net
