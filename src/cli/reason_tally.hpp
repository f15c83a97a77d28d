#pragma once
// Why replies did not succeed, counted by reason for the summary of a sweep:
// "2 × connect: Connection refused, 1 × sendto: Permission denied". Memory
// stays small however many replies and reasons come: the first kKept
// distinct reasons are counted, any later one only as "other".
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>

namespace cli {

class ReasonTally {
 public:
  static constexpr size_t kKept = 32;
  static constexpr size_t kShown = 5;
  // A reason is cut to this many bytes ("…"); what follows seldom groups.
  static constexpr size_t kReasonBytes = 160;

  // An empty reason counts as "other".
  void add(std::string_view reason);
  // The kShown most frequent reasons, most frequent first, then how many
  // replies had another or none ("3 other"); empty when no reply gave one.
  std::string text() const;
  // Reasons counted apart (at most kKept).
  size_t distinct() const { return counts_.size(); }

 private:
  std::unordered_map<std::string, uint64_t> counts_;
  uint64_t other_ = 0;
};

}  // namespace cli
