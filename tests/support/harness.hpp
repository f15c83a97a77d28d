#pragma once
// Drives the service in-process for tests: commands go in through the same
// path a transport uses (policy check, then handleCmd) and replies are
// collected as they come back.
#include <chrono>
#include <functional>
#include <memory>
#include <vector>

#include "mbus/message.hpp"
#include "service/probe_looper.hpp"
#include "transport/client.hpp"

namespace testing_support {

// Runs loop passes until done() holds or the time limit passes; returns done().
bool runUntil(mbus::ThinRunner& loop, const std::function<bool()>& done,
              std::chrono::milliseconds limit = std::chrono::seconds(10));

class ServiceHarness {
 public:
  ServiceHarness();
  ~ServiceHarness();

  // Sends one command; its replies (there must be at most one) land in replies().
  void send(mbus::message msg);
  // Runs the loop until n replies have arrived in total, or the limit passes.
  bool waitReplies(size_t n, std::chrono::milliseconds limit = std::chrono::seconds(10));
  // Runs loop passes until nothing waits for the end of a pass: what the
  // service sends in batches (datagrams) has then left.
  void settle();
  // Runs the loop for a while, e.g. to show that no further reply comes.
  void runFor(std::chrono::milliseconds d);

  const std::vector<mbus::message>& replies() const { return replies_; }
  ProbeLooper& looper() { return looper_; }

 private:
  ProbeLooper looper_;
  std::unique_ptr<transport::Client> client_;
  std::vector<mbus::message> replies_;
};

}  // namespace testing_support
