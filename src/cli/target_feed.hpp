#pragma once
// The targets of a sweep as it takes them: those of the command line, then
// those of a file, read as they are needed. Host names are resolved a
// window ahead of the sweep, many at once, so it seldom waits for one, and
// memory holds the window, never the whole file.
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "cli/target_file.hpp"
#include "cli/targets.hpp"
#include "mbus/thin_runner.hpp"
#include "net/name_resolver.hpp"

namespace cli {

class TargetFeed {
 public:
  // Arguments of the file read ahead of the sweep, and names asked at once.
  static constexpr size_t kWindow = 1024;
  static constexpr size_t kNamesInFlight = 512;

  // fileTargets: how many targets the file names, when it was counted
  // beforehand (TargetFile::check); otherwise they are counted as read.
  TargetFeed(mbus::ThinRunner& loop, net::Family family, TargetList args,
             std::unique_ptr<TargetFile> file = nullptr,
             std::optional<uint64_t> fileTargets = std::nullopt);
  ~TargetFeed();
  TargetFeed(const TargetFeed&) = delete;
  TargetFeed& operator=(const TargetFeed&) = delete;

  // Runs, from the loop, when a Wait may be over.
  void setReady(std::function<void()> ready) { ready_ = std::move(ready); }

  enum class Take { Target, Wait, End };
  // A name that did not resolve comes as one target with its error.
  Take next(Target& out);

  // Targets known so far (a name that did not resolve counts once); all of
  // them once complete().
  uint64_t total() const { return total_; }
  bool complete() const { return complete_; }
  // A bad line or a failed read met while sending: nothing more is taken.
  const std::string& error() const { return error_; }

 private:
  void readAhead();
  void note(const std::shared_ptr<TargetEntry>& entry, bool counted);
  void askNames();
  void settle(const std::string& name, const net::NameResolver::Answer& answer);
  void wake();

  mbus::ThinRunner& loop_;
  net::Family family_;
  TargetList list_;
  std::unique_ptr<TargetFile> file_;
  bool fileCounted_ = false;
  uint64_t total_ = 0;
  bool complete_ = true;
  std::string error_;
  std::function<void()> ready_;
  // Names being asked, each once however often the window holds it.
  std::unordered_map<std::string, std::vector<std::shared_ptr<TargetEntry>>> waiting_;
  std::deque<std::string> toAsk_;
  size_t asked_ = 0;
  bool asking_ = false;
  std::unique_ptr<net::NameResolver> resolver_;  // made for the first name
};

}  // namespace cli
