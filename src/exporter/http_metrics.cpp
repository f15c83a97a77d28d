/*
 * Builds the text that /metrics answers. metricsText appends the command counts from
 * CommandMetrics, then one-sample families from the bus, the NetBIOS resolver and the
 * ServiceGauges snapshot, then the process_* families read from getrusage, getrlimit and /proc.
 * Every family goes through family, which writes its HELP and TYPE lines and a single sample.
 * Process families whose source cannot be read are left out, and so is the resolver's family when
 * there is no resolver.
 */
#include "exporter/http_metrics.hpp"

#include <dirent.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>

#include "exporter/command_metrics.hpp"
#include "netbios/netbios_resolver.hpp"

namespace exporter {

namespace {

std::string number(double v) {
  char buf[40];
  snprintf(buf, sizeof buf, "%.9g", v);
  return buf;
}

void family(std::string& out, const char* name, const char* type, const char* help,
            const std::string& value) {
  // name appears in all three lines, so callers pass it once; value arrives already formatted.
  out += std::string("# HELP ") + name + " " + help + "\n# TYPE " + name + " " + type + "\n" +
         name + " " + value + "\n";
}

// Open descriptors. Since Linux 6.2 the size of /proc/self/fd is their
// number, one stat() however many there are; an older kernel gives 0 there,
// and the directory is read instead.
long openFds() {
  struct stat st {};
  // A size of 0 means the fast count is unavailable, so the directory is walked instead; nothing
  // is opened on the fast path.
  if (stat("/proc/self/fd", &st) == 0 && st.st_size > 0) return long(st.st_size);
  DIR* d = opendir("/proc/self/fd");
  if (!d) return -1;
  long n = 0;
  // The entries starting with '.' are "." and "..".
  while (const dirent* e = readdir(d))
    if (e->d_name[0] != '.') ++n;
  closedir(d);
  return n - 1;  // the directory's own descriptor
}

// Seconds since the epoch when the system booted (btime of /proc/stat).
long bootTime() {
  std::ifstream in("/proc/stat");
  std::string key;
  long value = 0;
  // Reads the first word of each line and skips the rest, up to 65536 characters, until the btime
  // line is found; returns -1 if there is none.
  while (in >> key) {
    if (key == "btime" && in >> value) return value;
    in.ignore(1 << 16, '\n');
  }
  return -1;
}

}  // namespace

void renderProcessMetrics(std::string& out) {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  // Seconds and microseconds are summed separately; the microsecond sum may pass one million,
  // which the division folds into seconds.
  const double cpu = double(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
                     double(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
  family(out, "process_cpu_seconds_total", "counter", "Total user and system CPU time in seconds.",
         number(cpu));
  const long fds = openFds();
  if (fds >= 0)
    family(out, "process_open_fds", "gauge", "Number of open file descriptors.",
           std::to_string(fds));
  rlimit rl{};
  if (getrlimit(RLIMIT_NOFILE, &rl) == 0)
    family(out, "process_max_fds", "gauge", "Maximum number of open file descriptors.",
           std::to_string(rl.rlim_cur));
  // /proc/self/stat: fields after the command name in parentheses.
  std::ifstream in("/proc/self/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The last ')' is used because the command name may itself contain parentheses; close + 2 skips
  // the ") " before the state field.
  const size_t close = stat.rfind(')');
  if (close == std::string::npos) return;
  std::istringstream fields(stat.substr(close + 2));
  std::string f;
  unsigned long long startTicks = 0, vsize = 0;
  long long rssPages = 0;
  // Field 3 (state) is the first here; starttime is 22, vsize 23, rss 24.
  for (int i = 3; i <= 24 && fields >> f; ++i) {
    if (i == 22) startTicks = std::stoull(f);
    if (i == 23) vsize = std::stoull(f);
    if (i == 24) rssPages = std::stoll(f);
  }
  family(out, "process_virtual_memory_bytes", "gauge", "Virtual memory size in bytes.",
         std::to_string(vsize));
  family(out, "process_resident_memory_bytes", "gauge", "Resident memory size in bytes.",
         std::to_string(rssPages * sysconf(_SC_PAGESIZE)));
  const long boot = bootTime();
  if (boot >= 0)
    family(out, "process_start_time_seconds", "gauge",
           "Start time of the process since unix epoch in seconds.",
           number(double(boot) + double(startTicks) / double(sysconf(_SC_CLK_TCK))));
}

std::string metricsText(const mbus::Looper& looper, const CommandMetrics& commands,
                        const ServiceGauges& g) {
  std::string out;
  commands.render(out);
  // A missing transport counts as not connected, so this family is always written.
  const mbus::ServerTransport* bus = looper.transport();
  family(out, "sonde_bus_connected", "gauge",
         "Whether the service can reach its bus (1) or not (0).",
         bus && bus->connected() ? "1" : "0");
  // This family is written only while a resolver exists.
  if (theResolver)
    family(out, "sonde_netbios_transaction_ids_free", "gauge",
           "NetBIOS transaction ids free for new lookups.",
           std::to_string(theResolver->ids.freeCount()));
  family(out, "sonde_loop_lag_seconds", "gauge",
         "How late the loop ran its last lag probe timer, in seconds.", number(g.loopLagSeconds));
  family(out, "sonde_loop_lag_max_seconds", "gauge",
         "The worst loop lag seen since the service started, in seconds.",
         number(g.loopLagMaxSeconds));
  family(out, "sonde_http_connections", "gauge", "HTTP connections open now.",
         std::to_string(g.httpConnections));
  family(out, "sonde_http_probes_waiting", "gauge", "/probe requests waiting for their probe.",
         std::to_string(g.httpProbesWaiting));
  family(out, "sonde_http_probes_running", "gauge",
         "Probes sent by /probe whose reply has not come, those of clients gone included.",
         std::to_string(g.httpProbesRunning));
  family(out, "sonde_http_connections_refused_total", "counter",
         "HTTP connections refused over the connection limit or the limit per address.",
         std::to_string(g.httpRefused));
  family(out, "sonde_http_accept_pauses_total", "counter",
         "Times the HTTP listener paused accepting for want of descriptors.",
         std::to_string(g.httpAcceptPauses));
  family(out, "sonde_http_names_resolving", "gauge",
         "/probe target names whose queries are still running.",
         std::to_string(g.httpNamesResolving));
  family(out, "sonde_modules", "gauge", "Probe modules loaded.", std::to_string(g.modules));
  family(out, "sonde_modules_last_reload_success_timestamp_seconds", "gauge",
         "When the module file was last loaded successfully, in unix time.",
         number(g.modulesLoadedAt));
  family(out, "sonde_modules_reload_failures_total", "counter",
         "Module file reloads that failed and kept the old modules.",
         std::to_string(g.reloadFailures));
  renderProcessMetrics(out);
  return out;
}

}  // namespace exporter
