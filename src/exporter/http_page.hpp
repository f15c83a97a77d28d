#pragma once
// The / page: the modules with each one's success rate and latency over the
// probes kept, then those probes as one compact line each, newest first,
// each linking to its log (/log/ID). Plain HTML with its style inline: no
// script, no asset from anywhere else.
#include <cstdint>
#include <deque>
#include <string>
#include <string_view>

#include "exporter/http_modules.hpp"

namespace exporter {

// One probe /probe ran, as the page and its log link keep it.
struct RecentProbe {
  uint64_t id = 0;  // counts up from 1 over the server's life
  double when = 0;  // Unix seconds, when it ended
  std::string module, target;
  bool success = false;
  std::string status;  // ok, failed, timeout, error
  std::string reason;  // failure or error text, cut short
  double seconds = 0;
  std::string log;  // cut to kRecentLogBytes
};

// Bytes of a reason the page and its rows keep; the log has it whole.
inline constexpr size_t kRecentReasonBytes = 200;

// The page for modules and recent (oldest first).
std::string homePageHtml(const ModuleSet& modules, const std::deque<RecentProbe>& recent);

// The path of probe id's log.
std::string logPath(uint64_t id);
// The id in a log path; 0 when path is not one.
uint64_t logIdOf(std::string_view path);

}  // namespace exporter
