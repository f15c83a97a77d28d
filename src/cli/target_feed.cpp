#include "cli/target_feed.hpp"

namespace cli {

using net::NameResolver;

TargetFeed::TargetFeed(mbus::ThinRunner& loop, net::Family family, TargetList args,
                       std::unique_ptr<TargetFile> file, std::optional<uint64_t> fileTargets)
    : loop_(loop), family_(family), list_(std::move(args)), file_(std::move(file)) {
  for (const auto& entry : list_.entries()) note(entry, false);
  if (file_) {
    fileCounted_ = fileTargets.has_value();
    total_ += fileTargets.value_or(0);
    complete_ = fileCounted_;
    // A pipe is read as its lines come, never waiting on the loop's time.
    (void)file_->watch(loop_, [this] { wake(); });
  }
  askNames();
}

TargetFeed::~TargetFeed() = default;

void TargetFeed::note(const std::shared_ptr<TargetEntry>& entry, bool counted) {
  if (!counted) total_ += entry->size();
  if (entry->kind != TargetEntry::Kind::Name) return;
  auto [it, fresh] = waiting_.try_emplace(entry->name);
  if (fresh) toAsk_.push_back(entry->name);
  it->second.push_back(entry);
}

void TargetFeed::askNames() {
  // An answer known at once (the hosts file) comes inside resolve(), and
  // asks the next name: the loop below goes on, with no recursion.
  if (asking_) return;
  asking_ = true;
  while (!toAsk_.empty() && asked_ < kNamesInFlight) {
    std::string name = std::move(toAsk_.front());
    toAsk_.pop_front();
    ++asked_;
    if (!resolver_) resolver_ = std::make_unique<NameResolver>(loop_);
    resolver_->resolve(name, family_,
                       [this, name](const NameResolver::Answer& a) { settle(name, a); });
  }
  asking_ = false;
}

void TargetFeed::settle(const std::string& name, const NameResolver::Answer& a) {
  --asked_;
  auto it = waiting_.find(name);
  if (it != waiting_.end()) {
    const bool six = a.v6 && (!a.v4 || family_ == net::Family::Ipv6First);
    for (const auto& s : it->second) {
      if (six) {
        s->kind = TargetEntry::Kind::V6;
        s->v6First = *a.v6;
      } else if (a.v4) {
        s->kind = TargetEntry::Kind::V4;
        s->v4First = a.v4->host();
      } else {
        // One line for the name, whatever its ports.
        const uint64_t before = s->size();
        s->error = "cannot resolve " + name + ": " + a.error;
        total_ -= before - s->size();
      }
    }
    waiting_.erase(it);
  }
  askNames();
  wake();
}

void TargetFeed::wake() {
  if (ready_) ready_();
}

void TargetFeed::readAhead() {
  while (file_ && list_.entries().size() < kWindow) {
    TargetEntry entry;
    std::string why;
    switch (file_->next(entry, why)) {
      case TargetFile::Read::Entry:
        list_.add(std::move(entry));
        note(list_.entries().back(), fileCounted_);
        continue;
      case TargetFile::Read::Later:
        file_->wanted();
        break;
      case TargetFile::Read::End:
        file_.reset();
        complete_ = true;
        break;
      case TargetFile::Read::Bad:
        error_ = why;
        file_.reset();
        break;
    }
    break;
  }
  askNames();
}

TargetFeed::Take TargetFeed::next(Target& out) {
  if (!error_.empty()) return Take::End;
  readAhead();
  if (!error_.empty()) return Take::End;
  const TargetEntry* front = list_.front();
  if (!front) return file_ ? Take::Wait : Take::End;
  // In order: a name still being asked holds back those after it.
  if (front->kind == TargetEntry::Kind::Name && front->error.empty()) return Take::Wait;
  list_.next(out);
  return Take::Target;
}

}  // namespace cli
