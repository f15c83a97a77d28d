#pragma once
// Counts of the commands that came in on the inbound road, whatever carried
// them: by command and outcome, those in flight, and their durations. Read
// by /metrics. One thread, like everything on the loop.
#include <array>
#include <cstdint>
#include <memory>
#include <string>

#include "mbus/message.hpp"

namespace mbus {

class CommandMetrics {
 public:
  // Label values are a fixed set, so a sender cannot grow the output:
  // codes other than 1-4 count as "other".
  enum Command { Tcp, Udp, Netbios, Send, Other, kCommands };
  enum Status { Ok, Failed, Timeout, Error, Sent, kStatuses };
  static constexpr std::array<double, 14> kBuckets = {0.001, 0.0025, 0.005, 0.01, 0.025, 0.05, 0.1,
                                                      0.25,  0.5,    1,     2.5,  5,     10,   30};

  static CommandMetrics& instance();

  // A command about to be dispatched: the route its reply takes, wrapped
  // so that the reply is counted. A one-way command is counted at once.
  std::shared_ptr<ReplyRoute> track(uint32_t cmd, std::shared_ptr<ReplyRoute> route);
  void badMessage() { ++badMessages_; }
  void finished(Command c, Status s, double seconds);

  uint64_t count(Command c, Status s) const { return counts_[c][s]; }
  int64_t inFlight() const { return inFlight_; }
  // The sonde_commands_* families in the text format.
  void render(std::string& out) const;

  static Command commandOf(uint32_t cmd);
  static Status statusOf(const message& reply);

 private:
  uint64_t counts_[kCommands][kStatuses] = {};
  uint64_t buckets_[kCommands][kBuckets.size()] = {};
  uint64_t observed_[kCommands] = {};
  double sum_[kCommands] = {};
  int64_t inFlight_ = 0;
  uint64_t badMessages_ = 0;
};

}  // namespace mbus
