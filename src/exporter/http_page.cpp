/*
 * Renders the / page as one HTML string and maps probe ids to and from their /log/ paths.
 * homePageHtml writes a summary header, then the modules table, whose rows moduleRows builds by
 * scanning all kept probes once per module. It then lists the kept probes, walked from the back so
 * the newest comes first. Module names, targets and result texts pass through htmlEscape before
 * they enter the page, while times, durations and percentages go through small helpers that share
 * one snprintf wrapper. logPath and logIdOf share a prefix, so logIdOf(logPath(n)) gives n back
 * for any n of 1 to 19 digits.
 */
#include "exporter/http_page.hpp"

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <vector>

#include "protocol/fields.hpp"
#include "protocol/probe_script.hpp"

namespace exporter {

namespace {

// Shared by logPath and logIdOf, so the links the page writes and the paths logIdOf reads keep one
// form.
constexpr const char* kLogPrefix = "/log/";

// Fits 1280 px without sideways scrolling: fixed column widths, long cells
// cut with an ellipsis (the log has them whole).
constexpr const char* kStyle = R"(<style>
body{font:13px/1.4 system-ui,sans-serif;margin:10px 16px;color:#1d1d1f;background:#fff}
h1{font-size:17px;margin:0 8px 0 0;display:inline}
h2{font-size:14px;margin:12px 0 3px}
.summary{color:#555}
.bad{color:#b00020;font-weight:600}
table{border-collapse:collapse;width:100%;table-layout:fixed}
th,td{padding:1px 6px;text-align:left;white-space:nowrap;overflow:hidden;text-overflow:ellipsis}
th{border-bottom:1px solid #999;font-weight:600;color:#444}
td{border-bottom:1px solid #eee}
td.num,th.num{text-align:right;font-variant-numeric:tabular-nums}
tr.fail td{background:#fdecee}
tr.fail td:first-child{box-shadow:inset 3px 0 #b00020}
tr.fail td.result{color:#b00020;font-weight:600}
td.chart{padding:1px 6px}
svg{display:block}
a{color:#0b57d0}
</style>
)";

// Fits text into an element or into a single- or double-quoted attribute. The five markup
// characters become entities, and bytes of 0x80 and above are read as Latin-1, so 0xE9 becomes the
// two UTF-8 bytes C3 A9.
std::string htmlEscape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (unsigned char c : s) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      case '\'':
        out += "&#39;";
        break;
      default:
        if (c < 0x20 || c == 0x7f) {
          out += ' ';  // control bytes would only garble a one-line cell
        } else if (c < 0x80) {
          out += char(c);
        } else {  // Latin-1 to UTF-8
          out += char(0xc0 | (c >> 6));
          out += char(0x80 | (c & 0x3f));
        }
    }
  }
  return out;
}

std::string format(const char* fmt, double v) {
  char buf[48];
  snprintf(buf, sizeof buf, fmt, v);
  return buf;
}

// A duration as a person reads it at a glance: 0.42 ms, 12.3 ms, 1.20 s.
std::string duration(double seconds) {
  // Two decimals below 10 ms, one decimal below 1000 ms, then seconds: 0.0042 s gives 4.20 ms,
  // 0.1234 s gives 123.4 ms, and 1.234 s gives 1.23 s.
  const double ms = seconds * 1000;
  if (ms < 10) return format("%.2f ms", ms);
  if (ms < 1000) return format("%.1f ms", ms);
  return format("%.2f s", seconds);
}

// HH:MM:SS and the full date and time, UTC.
std::string clock(double when, bool full) {
  // The cast drops the fraction of a second, and gmtime_r fills the local parts rather than a
  // shared static result.
  const time_t t = time_t(when);
  tm parts{};
  gmtime_r(&t, &parts);
  char buf[32];
  strftime(buf, sizeof buf, full ? "%Y-%m-%d %H:%M:%S UTC" : "%H:%M:%S", &parts);
  return buf;
}

// The status alone when there is no reason, e.g. "timeout"; otherwise "failed: <reason>".
std::string resultText(const RecentProbe& p) {
  if (p.success) return "ok";
  return p.reason.empty() ? p.status : p.status + ": " + p.reason;
}

// Latency bars of a module's probes, oldest on the left: green ones scaled
// to the slowest success, failures as full red bars so they stand out.
std::string chart(const std::vector<const RecentProbe*>& probes) {
  constexpr int kWidth = 400, kHeight = 20;
  double slowest = 0;
  for (const RecentProbe* p : probes)
    if (p->success) slowest = std::max(slowest, p->seconds);
  // At least 25 slots, so a few probes do not spread into broad bars: 10 probes step 16 px (15 px
  // bars with a 1 px gap), and 200 probes step 2 px with 1 px bars.
  const double step = double(kWidth) / double(std::max<size_t>(probes.size(), 25));
  std::string out = "<svg width=\"" + std::to_string(kWidth) + "\" height=\"" +
                    std::to_string(kHeight) + "\" role=\"img\" aria-label=\"latency\">";
  out += "<rect width=\"100%\" height=\"100%\" fill=\"#f4f5f7\"/>";
  for (size_t i = 0; i < probes.size(); ++i) {
    const RecentProbe& p = *probes[i];
    double h = kHeight;
    // A success is scaled to the slowest one with a 2 px floor: with the slowest at 0.2 s, a 0.05
    // s probe is 20 × 0.05 / 0.2 = 5 px tall, drawn from y 15. Failures keep the full 20 px.
    if (p.success) h = slowest > 0 ? std::max(2.0, kHeight * p.seconds / slowest) : 2.0;
    out += "<rect x=\"" + format("%.1f", double(i) * step) + "\" y=\"" +
           format("%.1f", kHeight - h) + "\" width=\"" + format("%.1f", std::max(1.0, step - 1)) +
           "\" height=\"" + format("%.1f", h) + "\" fill=\"" + (p.success ? "#2e9d4a" : "#e0445a") +
           "\"><title>" + clock(p.when, false) + " " + htmlEscape(resultText(p)) + ", " +
           duration(p.seconds) + "</title></rect>";
  }
  return out + "</svg>";
}

// One row per module, in the map's name order. Each row rescans all of recent, so its probes keep
// the oldest-first order that the chart draws left to right.
void moduleRows(std::string& out, const ModuleSet& modules, const std::deque<RecentProbe>& recent) {
  for (const auto& [name, m] : modules) {
    std::vector<const RecentProbe*> probes;
    std::vector<double> times;
    size_t ok = 0;
    for (const RecentProbe& p : recent) {
      if (p.module != name) continue;
      probes.push_back(&p);
      if (p.success) {
        ++ok;
        times.push_back(p.seconds);
      }
    }
    std::sort(times.begin(), times.end());
    // A module with no kept probes is not failing, and its rate, median, max and chart cells are
    // left empty.
    const bool failing = !probes.empty() && ok < probes.size();
    // Median and Max cover successes only. The median is times[size/2], the upper middle for an
    // even count, so 1, 2, 3 and 4 ms show 3 ms. The rate is rounded: 2 ok out of 3 shows 67%.
    out += "<tr class=\"module\"><td>" + htmlEscape(name) + "</td><td>" +
           protocol::proberName(m.script.command) + "</td><td class=\"num\">" +
           duration(m.script.timeoutMs / 1000.0) + "</td><td>" + ipProtocolName(m.ipProtocol) +
           "</td><td class=\"num\">" + std::to_string(probes.size()) + "</td><td class=\"num" +
           (failing ? " bad" : "") + "\">" +
           (probes.empty() ? "" : format("%.0f%%", 100.0 * double(ok) / double(probes.size()))) +
           "</td><td class=\"num\">" + (times.empty() ? "" : duration(times[times.size() / 2])) +
           "</td><td class=\"num\">" + (times.empty() ? "" : duration(times.back())) +
           "</td><td class=\"chart\">" + (probes.empty() ? "" : chart(probes)) + "</td></tr>\n";
  }
}

}  // namespace

std::string logPath(uint64_t id) {
  return kLogPrefix + std::to_string(id);
}

// Only the prefix followed by 1 to 19 digits with no leading zero is taken, so each id has one
// path and the sum cannot pass 2^64, since nineteen nines stay below it. Anything else gives 0,
// e.g. /log/007, /log/12a or /log/.
uint64_t logIdOf(std::string_view path) {
  const std::string_view prefix(kLogPrefix);
  if (!path.starts_with(prefix)) return 0;
  path.remove_prefix(prefix.size());
  if (path.empty() || path.size() > 19 || path.front() == '0') return 0;
  uint64_t id = 0;
  for (char c : path) {
    if (c < '0' || c > '9') return 0;
    id = id * 10 + uint64_t(c - '0');
  }
  return id;
}

std::string homePageHtml(const ModuleSet& modules, const std::deque<RecentProbe>& recent) {
  size_t failed = 0;
  for (const RecentProbe& p : recent) failed += !p.success;
  std::string out =
      "<!DOCTYPE html>\n<html lang=\"en\"><head><meta charset=\"utf-8\">"
      "<meta name=\"viewport\" content=\"width=device-width\"><title>sonde</title>\n";
  out += kStyle;
  out += "</head><body>\n<header><h1>sonde</h1><span class=\"summary\">" +
         std::to_string(modules.size()) + " modules, last " + std::to_string(recent.size()) +
         " probes: ";
  out += failed ? "<span class=\"bad\">" + std::to_string(failed) + " not ok</span>" : "all ok";
  out += " &middot; <a href=\"/metrics\">metrics</a></span></header>\n";

  out +=
      "<h2>Modules</h2>\n<table id=\"modules\"><colgroup><col><col style=\"width:64px\">"
      "<col style=\"width:80px\"><col style=\"width:44px\"><col style=\"width:64px\">"
      "<col style=\"width:56px\"><col style=\"width:84px\"><col style=\"width:84px\">"
      "<col style=\"width:414px\"></colgroup>\n<thead><tr><th>Module</th><th>Prober</th>"
      "<th class=\"num\">Timeout</th><th>IP</th><th class=\"num\">Probes</th>"
      "<th class=\"num\">OK</th><th class=\"num\">Median</th><th class=\"num\">Max</th>"
      "<th>Latency, oldest to newest (red: not ok)</th></tr></thead>\n<tbody>\n";
  moduleRows(out, modules, recent);
  out += "</tbody></table>\n";

  out +=
      "<h2>Last probes, newest first</h2>\n<table id=\"recent\"><colgroup>"
      "<col style=\"width:76px\"><col style=\"width:160px\"><col style=\"width:300px\"><col>"
      "<col style=\"width:84px\"><col style=\"width:40px\"></colgroup>\n"
      "<thead><tr><th>UTC</th><th>Module</th><th>Target</th><th>Result</th>"
      "<th class=\"num\">Duration</th><th>Log</th></tr></thead>\n<tbody>\n";
  // recent is oldest first, so the reverse walk puts the newest probe on top.
  for (auto it = recent.rbegin(); it != recent.rend(); ++it) {
    const RecentProbe& p = *it;
    const std::string result = htmlEscape(resultText(p));
    // The cell shows the time and its title the full UTC date. Target and result repeat their text
    // as a title so that hovering shows what the ellipsis cuts.
    out += std::string("<tr class=\"probe ") + (p.success ? "ok" : "fail") + "\"><td title=\"" +
           clock(p.when, true) + "\">" + clock(p.when, false) + "</td><td>" + htmlEscape(p.module) +
           "</td><td title=\"" + htmlEscape(p.target) + "\">" + htmlEscape(p.target) +
           "</td><td class=\"result\" title=\"" + result + "\">" + result +
           "</td><td class=\"num\">" + duration(p.seconds) + "</td><td><a class=\"log\" href=\"" +
           logPath(p.id) + "\">log</a></td></tr>\n";
  }
  if (recent.empty()) out += "<tr><td colspan=\"6\">No probe yet: ask /probe.</td></tr>\n";
  out += "</tbody></table>\n</body></html>\n";
  return out;
}

}  // namespace exporter
