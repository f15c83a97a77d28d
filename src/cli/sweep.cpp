#include "cli/sweep.hpp"

#include <time.h>

#include <algorithm>
#include <cinttypes>

#include "bus/fields.hpp"
#include "mbus/errors.hpp"

namespace cli {

namespace {
// Past its own timeout a request gets this long for its reply to cross the bus.
constexpr uint32_t kBusGraceMs = 5000;
constexpr uint32_t kProgressUnits = 10;  // 100 ms
constexpr size_t kOutputChunk = 64 * 1024;
}  // namespace

uint64_t monotonicUs() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return uint64_t(ts.tv_sec) * 1000000 + uint64_t(ts.tv_nsec) / 1000;
}

Sweep::Sweep(mbus::ThinRunner& loop, mbus::Client& client, SweepOptions options)
    : loop_(loop), client_(client), opt_(options) {
  if (opt_.concurrency == 0) opt_.concurrency = 1;
}

std::string Sweep::targetLabel(size_t index) const {
  return targets_->empty() ? std::string() : (*targets_)[index].label();
}

int Sweep::run(const mbus::message& base, const std::vector<Target>& targets) {
  base_ = &base;
  targets_ = &targets;
  total_ = targets.empty() ? 1 : targets.size();
  slots_.resize(total_);
  latenciesUs_.reserve(total_);
  startUs_ = monotonicUs();
  if (opt_.progress) drawProgress(false);
  fill();
  while (completed_ < total_ || !client_.flushed()) loop_.runOnce();
  progressTimer_ = mbus::Timer();
  if (opt_.progress) drawProgress(true);
  flushOutput();
  if (opt_.summary && opt_.command != Command::Call && opt_.command != Command::Send)
    printSummary();
  return ok_ == total_ || opt_.command == Command::Send ? 0 : 1;
}

void Sweep::fill() {
  // A reply may come back inside send (in-process failures); it must not
  // start a nested fill.
  if (filling_) return;
  filling_ = true;
  while (inFlight_ < opt_.concurrency && next_ < total_) launch(next_++);
  filling_ = false;
}

void Sweep::launch(size_t index) {
  mbus::message msg = *base_;
  if (!targets_->empty()) {
    const Target& t = (*targets_)[index];
    msg.insert<mbus::be32_id>(FLD_ADDRESS, t.address);
    if (t.port) msg.insert<mbus::u32_id>(FLD_PORT, t.port);
  }
  if (opt_.command == Command::Send) {
    client_.send(std::move(msg), nullptr);
    ++completed_;
    ++ok_;
    emit(
        formatSent(targetLabel(index), base_->get<mbus::string_id>(FLD_PAYLOAD).size(), opt_.json));
    return;
  }
  Slot& slot = slots_[index];
  slot.done = false;
  slot.startUs = monotonicUs();
  ++inFlight_;
  // The service answers every request itself; this guard only catches a
  // reply lost on the way back.
  slot.guard = mbus::Timer((opt_.timeoutMs + kBusGraceMs) / mbus::kTimerUnitMs, [this, index] {
    finish(index, mbus::errorMsg(mbus::ERR_BUS_LOST, "no reply from the bus"));
  });
  client_.send(std::move(msg),
               [this, index](mbus::message&& reply) { finish(index, std::move(reply)); });
}

void Sweep::finish(size_t index, mbus::message&& reply) {
  Slot& slot = slots_[index];
  if (slot.done) return;
  slot.done = true;
  slot.guard = mbus::Timer();
  --inFlight_;
  ++completed_;
  latenciesUs_.push_back(
      static_cast<uint32_t>(std::min<uint64_t>(monotonicUs() - slot.startUs, UINT32_MAX)));
  const std::string status = replyStatus(reply);
  if (status == "ok")
    ++ok_;
  else if (status == "failed")
    ++failed_;
  else if (status == "timeout")
    ++timedOut_;
  else
    ++errors_;
  emit(opt_.json ? formatJson(opt_.command, targetLabel(index), reply)
                 : formatHuman(opt_.command, targetLabel(index), reply));
  // Refill once per pass: new commands then leave in bursts, as replies came.
  if (!fillQueued_) {
    fillQueued_ = true;
    loop_.defer([this] {
      fillQueued_ = false;
      fill();
    });
  }
}

void Sweep::emit(const std::string& line) {
  out_ += line;
  out_ += '\n';
  if (out_.size() >= kOutputChunk) return flushOutput();
  // Lines reach the terminal once per pass, not once per reply.
  if (!flushQueued_) {
    flushQueued_ = true;
    loop_.defer([this] {
      flushQueued_ = false;
      flushOutput();
    });
  }
}

void Sweep::flushOutput() {
  if (out_.empty()) return;
  if (opt_.progress) fputs("\r\033[K", stderr);
  fwrite(out_.data(), 1, out_.size(), stdout);
  fflush(stdout);
  out_.clear();
}

void Sweep::drawProgress(bool final) {
  if (final) {
    fputs("\r\033[K", stderr);
    return;
  }
  constexpr int kWidth = 30;
  const int filled = static_cast<int>(total_ ? completed_ * kWidth / total_ : kWidth);
  fprintf(stderr, "\r\033[K[%.*s%*s] %zu/%zu done, %zu in flight", filled,
          "##############################", kWidth - filled, "", completed_, total_, inFlight_);
  fflush(stderr);
  progressTimer_ = mbus::Timer(kProgressUnits, [this] { drawProgress(false); });
}

void Sweep::printSummary() {
  const double seconds = (monotonicUs() - startUs_) / 1e6;
  std::sort(latenciesUs_.begin(), latenciesUs_.end());
  auto pct = [&](double p) -> double {
    if (latenciesUs_.empty()) return 0;
    size_t i = static_cast<size_t>(p * (latenciesUs_.size() - 1) + 0.5);
    return latenciesUs_[i] / 1000.0;
  };
  fprintf(stderr,
          "%zu target%s: %zu answered, %zu timed out, %zu failed, %zu errors in %.2f s (%.0f/s); "
          "latency p50 %.1f ms, p99 %.1f ms\n",
          total_, total_ == 1 ? "" : "s", ok_, timedOut_, failed_, errors_, seconds,
          seconds > 0 ? total_ / seconds : 0.0, pct(0.50), pct(0.99));
}

}  // namespace cli
