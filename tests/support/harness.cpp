/*
 * runUntil drives a loop in short steps until a condition holds or the time runs out.
 * ServiceHarness builds an in-process service on its own loop and uses runUntil to wait for
 * replies, for deferred calls to drain, or for a fixed time.
 */
#include "support/harness.hpp"

namespace testing_support {

bool runUntil(mbus::ThinRunner& loop, const std::function<bool()>& done,
              std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        end - std::chrono::steady_clock::now());
    // A last check of done lets a condition met during the final step still count.
    if (left.count() <= 0) return done();
    // Each step waits at most 50 ms, or less when less time is left, so done is rechecked often.
    loop.runOnce(static_cast<int>(std::min<long>(left.count(), 50)));
  }
  return true;
}

ServiceHarness::ServiceHarness() {
  prepareService(looper_);
  looper_.serveInProcess();
  client_ = transport::inProcessClient(looper_);
}

ServiceHarness::~ServiceHarness() = default;

void ServiceHarness::send(mbus::message msg) {
  // Replies are appended in arrival order; waitReplies counts them.
  client_->send(std::move(msg), [this](mbus::message&& r) { replies_.push_back(std::move(r)); });
}

bool ServiceHarness::waitReplies(size_t n, std::chrono::milliseconds limit) {
  return runUntil(
      looper_, [&] { return replies_.size() >= n; }, limit);
}

void ServiceHarness::settle() {
  // Runs until no deferred calls remain, within runUntil's default limit.
  runUntil(looper_, [&] { return !looper_.hasDeferredCalls(); });
}

void ServiceHarness::runFor(std::chrono::milliseconds d) {
  // A condition that is never true makes runUntil run the loop for the whole of d.
  runUntil(
      looper_, [] { return false; }, d);
}

}  // namespace testing_support
