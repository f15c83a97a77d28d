#include "transport/nats/foreign_closure.hpp"

#include <unordered_map>

namespace transport {

namespace {
// Per thread: a target lives on its loop's thread, and posted work runs
// there.
thread_local std::unordered_map<uint64_t, void*> targets;
thread_local uint64_t lastId = 0;
}  // namespace

LoopTarget::LoopTarget(void* object) : id_(++lastId) {
  targets.emplace(id_, object);
}

LoopTarget::~LoopTarget() {
  targets.erase(id_);
}

void* LoopTarget::find(uint64_t id) {
  auto it = targets.find(id);
  return it == targets.end() ? nullptr : it->second;
}

}  // namespace transport
