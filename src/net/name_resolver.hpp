#pragma once
// Host names resolved by c-ares on the caller's loop (the client's target
// list, the service's /probe targets): many queries in flight at once over
// the resolver's sockets, which the loop watches like any other, and its
// retries on the loop's timers; no threads. A name's first address is taken,
// IPv4 first unless asked otherwise.
#include <ares.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>

#include "mbus/call_queue.hpp"
#include "mbus/io_watch.hpp"
#include "mbus/thin_runner.hpp"
#include "mbus/timer.hpp"
#include "net/hosts_table.hpp"
#include "support/ip_addr.hpp"

namespace net {

enum class Family { Ipv4First, Ipv6First, Ipv4Only, Ipv6Only };

class NameResolver {
 public:
  struct Answer {
    std::optional<support::IPAddr> v4;
    std::optional<support::IP6Addr> v6;
    std::string error;  // why there is no address
  };
  using Done = std::function<void(const Answer&)>;

  explicit NameResolver(mbus::ThinRunner& loop);
  ~NameResolver();
  NameResolver(const NameResolver&) = delete;
  NameResolver& operator=(const NameResolver&) = delete;

  // Empty when the resolver could not start (then every lookup fails with it).
  const std::string& initError() const { return initError_; }
  // done runs from the loop on a later pass, never inside resolve, even when
  // the answer is known at once (the hosts file, or a resolver that did not
  // start). done may destroy the resolver; answers not yet told are dropped.
  void resolve(const std::string& name, Family family, Done done);
  // The answer of the hosts file, which never costs a query; nullopt when
  // the file has no address of the family for name.
  std::optional<Answer> fromHosts(const std::string& name, Family family);
  // Names asked and not yet answered to their caller.
  size_t pending() const { return pending_ + answers_.size(); }

 private:
  struct Query;
  static void socketState(void* self, ares_socket_t fd, int readable, int writable);
  static void answered(void* query, int status, int timeouts, ares_addrinfo* info);
  void process(int fd, unsigned events);
  void armTimer();

  mbus::ThinRunner& loop_;
  ares_channel channel_ = nullptr;
  std::string initError_;
  std::unordered_map<int, std::unique_ptr<mbus::IoWatch>> watches_;
  mbus::Timer timer_;
  size_t pending_ = 0;  // queries c-ares still works on
  // c-ares is told not to read the file: it would, for every name.
  HostsTable hosts_;
  // c-ares reports answers from inside its own calls (resolve, process):
  // they reach the callers from here, once those calls have returned.
  mbus::CallQueue answers_;
};

}  // namespace net
