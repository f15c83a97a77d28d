/*
 * Counts each command a Looper reports through its command observer and renders the counts in the
 * Prometheus text format. attach registers the metrics on the loop. observe then wraps the reply
 * route of each command that owes a reply in a CountedRoute, which holds the metrics only weakly.
 * That route calls finished on the first reply, or abandoned from its destructor if no reply came;
 * either call undoes the in-flight count that observe added.
 */
#include "exporter/command_metrics.hpp"

#include <cstdio>

#include "mbus/reserved.hpp"

namespace exporter {

namespace {

// Label values indexed by Command, so their order must match the enum from Tcp to Other.
constexpr const char* kCommandNames[] = {"tcp", "udp", "netbios", "send", "other"};

// Counts the one reply, then hands it on.
class CountedRoute : public mbus::ReplyRoute {
 public:
  // The start time is taken when the route is made, so the duration runs from observe to the first
  // reply, in loop microseconds.
  CountedRoute(const std::shared_ptr<CommandMetrics>& metrics, mbus::Looper& looper,
               CommandMetrics::Command c, std::shared_ptr<mbus::ReplyRoute> inner)
      : metrics_(metrics),
        looper_(looper),
        command_(c),
        inner_(std::move(inner)),
        startUs_(looper.nowUs()) {}
  // A request whose sender went away ends without a reply: in flight no
  // more, counted under no status.
  ~CountedRoute() override {
    if (!counted_)
      if (auto metrics = metrics_.lock()) metrics->abandoned();
  }
  // Only the first reply is counted, and any later one is still forwarded to inner_. If the
  // metrics are gone, the reply passes through uncounted.
  void deliver(const mbus::message& request, mbus::message&& reply) override {
    if (!counted_) {
      counted_ = true;
      if (auto metrics = metrics_.lock())
        metrics->finished(command_, protocol::replyStatusOf(reply),
                          double(looper_.nowUs() - startUs_) / 1e6);
    }
    inner_->deliver(request, std::move(reply));
  }
  uint32_t permissions() const override { return inner_->permissions(); }

 private:
  std::weak_ptr<CommandMetrics> metrics_;
  // Outlives the route: requests die with their loop.
  mbus::Looper& looper_;
  CommandMetrics::Command command_;
  bool counted_ = false;
  std::shared_ptr<mbus::ReplyRoute> inner_;
  uint64_t startUs_;
};

std::string number(double v) {
  char buf[32];
  snprintf(buf, sizeof buf, "%.9g", v);
  return buf;
}

}  // namespace

// The constructor is private, so every instance is owned by a shared_ptr, which observe needs for
// shared_from_this.
std::shared_ptr<CommandMetrics> CommandMetrics::attach(mbus::Looper& looper) {
  std::shared_ptr<CommandMetrics> metrics(new CommandMetrics(looper));
  looper.setCommandObserver(metrics.get());
  return metrics;
}

CommandMetrics::~CommandMetrics() {
  // Clears the observer only if it is still this one, so a newer attach on the same loop stays
  // registered.
  if (looper_.commandObserver() == this) looper_.setCommandObserver(nullptr);
}

CommandMetrics::Command CommandMetrics::commandOf(uint32_t cmd) {
  // Codes 1 to 4 map to Tcp, Udp, Netbios and Send; for example, 3 gives Command(2), which is
  // Netbios. Both 0 and anything above 4 give Other.
  return cmd >= 1 && cmd <= 4 ? Command(cmd - 1) : Other;
}

std::shared_ptr<mbus::ReplyRoute> CommandMetrics::observe(uint32_t cmd,
                                                          std::shared_ptr<mbus::ReplyRoute> route) {
  const Command c = commandOf(cmd);
  // A null route means a one-way command: it is counted at once under Sent, with no in-flight
  // count and no duration.
  if (!route) {
    ++counts_[c][size_t(protocol::ReplyStatus::Sent)];
    return route;
  }
  ++inFlight_;
  return std::make_shared<CountedRoute>(shared_from_this(), looper_, c, std::move(route));
}

void CommandMetrics::abandoned() {
  --inFlight_;
}

void CommandMetrics::finished(Command c, protocol::ReplyStatus s, double seconds) {
  --inFlight_;
  ++counts_[c][size_t(s)];
  ++observed_[c];
  sum_[c] += seconds;
  // Each bucket whose bound is at least the duration is incremented, so the buckets are already
  // cumulative: 0.003 s adds to the 0.005 bucket and the 11 above it.
  for (size_t i = 0; i < kBuckets.size(); ++i)
    if (seconds <= kBuckets[i]) ++buckets_[c][i];
}

void CommandMetrics::render(std::string& out) const {
  out +=
      "# HELP sonde_commands_total Commands received, by command and outcome.\n"
      "# TYPE sonde_commands_total counter\n";
  // Every command and status pair is written, zeros included, so each series exists before its
  // first command.
  for (int c = 0; c < kCommands; ++c)
    for (size_t s = 0; s < protocol::kReplyStatuses; ++s)
      out += std::string("sonde_commands_total{command=\"") + kCommandNames[c] + "\",status=\"" +
             protocol::replyStatusName(protocol::ReplyStatus(s)) + "\"} " +
             std::to_string(counts_[c][s]) + "\n";
  out +=
      "# HELP sonde_commands_in_flight Commands received and not yet answered.\n"
      "# TYPE sonde_commands_in_flight gauge\n"
      "sonde_commands_in_flight " +
      std::to_string(inFlight_) +
      "\n"
      "# HELP sonde_command_duration_seconds Time from receiving a command to its reply.\n"
      "# TYPE sonde_command_duration_seconds histogram\n";
  for (int c = 0; c < kCommands; ++c) {
    const std::string label = std::string("command=\"") + kCommandNames[c] + "\"";
    uint64_t cumulative = 0;
    for (size_t i = 0; i < kBuckets.size(); ++i) {
      cumulative = buckets_[c][i];
      out += "sonde_command_duration_seconds_bucket{" + label + ",le=\"" + number(kBuckets[i]) +
             "\"} " + std::to_string(cumulative) + "\n";
    }
    out += "sonde_command_duration_seconds_bucket{" + label + ",le=\"+Inf\"} " +
           std::to_string(observed_[c]) + "\n";
    out += "sonde_command_duration_seconds_sum{" + label + "} " + number(sum_[c]) + "\n";
    out += "sonde_command_duration_seconds_count{" + label + "} " + std::to_string(observed_[c]) +
           "\n";
  }
  out +=
      "# HELP sonde_bad_messages_total Inbound messages that could not be decoded.\n"
      "# TYPE sonde_bad_messages_total counter\n"
      "sonde_bad_messages_total " +
      std::to_string(badMessages_) + "\n";
}

}  // namespace exporter
