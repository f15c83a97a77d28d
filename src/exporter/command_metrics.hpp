#pragma once
// Counts of the commands a Looper received, whatever carried them: by
// command and outcome, those in flight, and their durations in loop time.
// Registered on the loop as its command observer; read by /metrics.
#include <array>
#include <cstdint>
#include <memory>
#include <string>

#include "mbus/looper.hpp"
#include "mbus/message.hpp"
#include "protocol/reply_status.hpp"

namespace exporter {

class CommandMetrics : public mbus::CommandObserver,
                       public std::enable_shared_from_this<CommandMetrics> {
 public:
  // Label values are a fixed set, so a sender cannot grow the output:
  // codes other than 1-4 count as "other".
  enum Command { Tcp, Udp, Netbios, Send, Other, kCommands };
  static constexpr std::array<double, 14> kBuckets = {0.001, 0.0025, 0.005, 0.01, 0.025, 0.05, 0.1,
                                                      0.25,  0.5,    1,     2.5,  5,     10,   30};

  // Counts what looper receives from now on; replies still owed when the
  // metrics go away are not counted.
  static std::shared_ptr<CommandMetrics> attach(mbus::Looper& looper);
  ~CommandMetrics() override;

  // The route a command's reply takes, wrapped so that the reply is
  // counted. A one-way command is counted at once.
  std::shared_ptr<mbus::ReplyRoute> observe(uint32_t cmd,
                                            std::shared_ptr<mbus::ReplyRoute> route) override;
  void badMessage() override { ++badMessages_; }
  void finished(Command c, protocol::ReplyStatus s, double seconds);
  // A command that ended without a reply (its sender went away).
  void abandoned();

  uint64_t count(Command c, protocol::ReplyStatus s) const { return counts_[c][size_t(s)]; }
  int64_t inFlight() const { return inFlight_; }
  // The sonde_commands_* families in the text format.
  void render(std::string& out) const;

  static Command commandOf(uint32_t cmd);

 private:
  explicit CommandMetrics(mbus::Looper& looper) : looper_(looper) {}

  mbus::Looper& looper_;
  uint64_t counts_[kCommands][protocol::kReplyStatuses] = {};
  uint64_t buckets_[kCommands][kBuckets.size()] = {};
  uint64_t observed_[kCommands] = {};
  double sum_[kCommands] = {};
  int64_t inFlight_ = 0;
  uint64_t badMessages_ = 0;
};

}  // namespace exporter
