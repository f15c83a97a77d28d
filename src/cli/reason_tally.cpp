#include "cli/reason_tally.hpp"

#include <algorithm>
#include <vector>

namespace cli {

void ReasonTally::add(std::string_view reason) {
  if (reason.empty()) {
    ++other_;
    return;
  }
  std::string key(reason.substr(0, kReasonBytes));
  if (reason.size() > kReasonBytes) key += "\u2026";
  auto it = counts_.find(key);
  if (it != counts_.end())
    ++it->second;
  else if (counts_.size() < kKept)
    counts_.emplace(std::move(key), 1);
  else
    ++other_;
}

std::string ReasonTally::text() const {
  if (counts_.empty()) return "";
  std::vector<std::pair<std::string_view, uint64_t>> order(counts_.begin(), counts_.end());
  // Most frequent first; equal counts in text order, so a run reads the same twice.
  std::sort(order.begin(), order.end(), [](const auto& a, const auto& b) {
    return a.second != b.second ? a.second > b.second : a.first < b.first;
  });
  std::string out;
  uint64_t rest = other_;
  for (size_t i = 0; i < order.size(); ++i) {
    if (i >= kShown) {
      rest += order[i].second;
      continue;
    }
    if (!out.empty()) out += ", ";
    out += std::to_string(order[i].second);
    out += " \u00d7 ";
    out += order[i].first;
  }
  if (rest) out += ", " + std::to_string(rest) + " other";
  return out;
}

}  // namespace cli
