#include "cli/resolve_targets.hpp"

#include <deque>
#include <string>
#include <unordered_map>
#include <vector>

namespace cli {

using net::Family;
using net::NameResolver;

void resolveTargetNames(mbus::ThinRunner& loop, TargetList& targets, Family family,
                        const std::function<bool()>& stop, size_t maxInFlight) {
  // Each name is asked once, however often it is written.
  std::unordered_map<std::string, std::vector<TargetEntry*>> users;
  std::deque<std::string> order;
  for (TargetEntry& s : targets.entries()) {
    if (s.kind != TargetEntry::Kind::Name) continue;
    auto [it, fresh] = users.try_emplace(s.name);
    if (fresh) order.push_back(s.name);
    it->second.push_back(&s);
  }
  if (order.empty()) return;
  NameResolver resolver(loop);
  size_t waiting = 0;
  auto settle = [&](const std::string& name, const NameResolver::Answer& a) {
    --waiting;
    const bool six = a.v6 && (!a.v4 || family == Family::Ipv6First);
    for (TargetEntry* s : users[name]) {
      if (six) {
        s->kind = TargetEntry::Kind::V6;
        s->v6First = *a.v6;
      } else if (a.v4) {
        s->kind = TargetEntry::Kind::V4;
        s->v4First = a.v4->host();
      } else {
        s->error = "cannot resolve " + name + ": " + a.error;
      }
    }
  };
  while (!order.empty() || waiting > 0) {
    while (!order.empty() && waiting < maxInFlight) {
      std::string name = std::move(order.front());
      order.pop_front();
      ++waiting;
      resolver.resolve(name, family,
                       [&settle, name](const NameResolver::Answer& a) { settle(name, a); });
    }
    if (stop()) break;
    loop.runOnce(50);
  }
  // Names still unanswered (interrupted) are never sent.
  for (auto& [name, entries] : users)
    for (TargetEntry* s : entries)
      if (s->kind == TargetEntry::Kind::Name && s->error.empty())
        s->error = "cannot resolve " + name + ": interrupted";
}

}  // namespace cli
