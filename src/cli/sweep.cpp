#include "cli/sweep.hpp"

#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstring>

#include "cli/signals.hpp"
#include "mbus/diagnostics.hpp"
#include "mbus/errors.hpp"
#include "protocol/fields.hpp"
#include "protocol/reply_status.hpp"
#include "protocol/tls_request.hpp"

namespace cli {

namespace {
// Past its own timeout a request gets this long for its reply to cross the bus.
constexpr uint32_t kBusGraceMs = 5000;
constexpr uint32_t kProgressUnits = 10;  // 100 ms
constexpr size_t kOutputChunk = 64 * 1024;
// How often a SIGINT is looked for (the handler only sets a flag), and how
// long replies in flight are awaited after it.
constexpr uint32_t kInterruptPollUnits = 5;  // 50 ms
constexpr uint64_t kInterruptGraceUs = 1000000;
constexpr int kExitInterrupted = 130;
constexpr int kExitOutputClosed = 128 + 13;  // as a program SIGPIPE ends
constexpr int kExitOutputFailed = 2;
constexpr int kExitBadInput = 2;
}  // namespace

void stderrLine(std::string_view line) {
  std::string whole(line);
  whole += '\n';
  fwrite(whole.data(), 1, whole.size(), stderr);
  fflush(stderr);
}

Sweep::Sweep(mbus::ThinRunner& loop, transport::Client& client, SweepOptions options)
    : loop_(loop), client_(client), opt_(options) {
  if (opt_.concurrency == 0) opt_.concurrency = 1;
  refill_.setFunction([this] { fill(); });
  flushLater_.setFunction([this] { flushOutput(); });
}

int Sweep::run(const mbus::message& base, TargetFeed& targets) {
  base_ = &base;
  targets_ = &targets;
  noTargets_ = targets.complete() && targets.total() == 0;
  targets.setReady([this] { refill_.schedule(loop_); });
  // Lines of the service and the client go over the bar, not through it.
  if (opt_.progress) mbus::setDiagSink([this](std::string_view line) { diagnostic(line); });
  loop_.updateTime();
  startUs_ = loop_.nowUs();
  struct stat st;
  outputIsPipe_ = fstat(STDOUT_FILENO, &st) == 0 && (S_ISFIFO(st.st_mode) || S_ISSOCK(st.st_mode));
  if (opt_.progress) drawProgress(false);
  checkInterrupt();
  fill();
  while (!ended()) {
    if (interrupted_) {
      if (inFlight_ == 0 || loop_.nowUs() - interruptUs_ >= kInterruptGraceUs) break;
    } else if (allSent_ && inFlight_ == 0 && client_.flushed()) {
      break;
    }
    loop_.runOnce();
  }
  targets.setReady(nullptr);
  progressTimer_ = mbus::Timer();
  interruptTimer_ = mbus::Timer();
  if (opt_.progress) drawProgress(true);
  if (opt_.progress) mbus::setDiagSink(stderrLine);
  flushOutput();
  if (outputClosed_) return kExitOutputClosed;
  if (outputFailed_) return kExitOutputFailed;
  if (opt_.summary && opt_.command != Command::Call && opt_.command != Command::Send &&
      (severalTargets() || opt_.terminal || interrupted_))
    printSummary();
  if (interrupted_) return kExitInterrupted;
  // What was sent is reported above; the input that stopped it, last.
  if (!targets.error().empty()) {
    stderrLine("sonde: " + targets.error());
    return kExitBadInput;
  }
  return ok_ == completed_ || opt_.command == Command::Send ? 0 : 1;
}

bool Sweep::severalTargets() const {
  return targets_->total() > 1;
}

// A reader that went away (| head -1) is seen by the next write, which may
// be far off in a slow sweep; polling the pipe sees it at once.
bool Sweep::outputPipeClosed() const {
  if (!outputIsPipe_) return false;
  pollfd p = {STDOUT_FILENO, 0, 0};
  return poll(&p, 1, 0) == 1 && (p.revents & POLLERR);
}

void Sweep::checkInterrupt() {
  if (outputPipeClosed()) outputClosed_ = true;
  if (!interrupted_ && interrupted()) {
    // Nothing new leaves; what is in flight gets a moment to come back.
    interrupted_ = true;
    interruptUs_ = loop_.nowUs();
  }
  // Re-armed even then: it also wakes the loop to end the moment of grace.
  interruptTimer_ = mbus::Timer(loop_, kInterruptPollUnits, [this] { checkInterrupt(); });
}

void Sweep::fill() {
  // Replies come from the loop, never inside send: nothing here re-enters.
  while (!interrupted_ && !ended() && inFlight_ < opt_.concurrency && !allSent_) {
    if (noTargets_) {
      allSent_ = true;
      launch(Target{});
      continue;
    }
    Target t;
    const TargetFeed::Take took = targets_->next(t);
    if (took == TargetFeed::Take::Wait) break;  // the feed calls again
    if (took == TargetFeed::Take::End) {
      allSent_ = true;
      break;
    }
    launch(t);
  }
}

void Sweep::launch(const Target& t) {
  if (!t.error().empty()) {
    // A name that did not resolve: its line, and nothing sent.
    record(&t, loop_.nowUs(), mbus::errorMsg(ERR_UNRESOLVED, t.error()));
    return;
  }
  mbus::message msg = *base_;
  if (!noTargets_) {
    if (t.v6)
      msg.insert<mbus::ip6_id>(FLD_ADDRESS6, t.address6.raw());
    else
      msg.insert<mbus::be32_id>(FLD_ADDRESS, t.address);
    if (t.port) msg.insert<mbus::u32_id>(FLD_PORT, t.port);
    if (t.entry) protocol::addDefaultServerName(msg, t.entry->name);
  }
  if (opt_.command == Command::Send) {
    client_.send(std::move(msg), nullptr);
    ++completed_;
    ++ok_;
    const std::string label = noTargets_ ? std::string() : t.label(opt_.verbose && !opt_.json);
    emit(formatSent(label, base_->get<mbus::string_id>(FLD_PAYLOAD).size(), opt_.json));
    return;
  }
  if (freeSlots_.empty()) {
    freeSlots_.push_back(static_cast<uint32_t>(slots_.size()));
    slots_.emplace_back();
  }
  const uint32_t index = freeSlots_.back();
  freeSlots_.pop_back();
  Slot& slot = slots_[index];
  slot.target = t;
  slot.done = false;
  slot.startUs = loop_.nowUs();
  const uint64_t serial = slot.serial = ++serial_;
  ++inFlight_;
  // The service answers every request itself; this guard only catches a
  // reply lost on the way back.
  slot.guard = mbus::Timer(
      loop_, mbus::timerUnitsFor(uint64_t{opt_.timeoutMs} + kBusGraceMs), [this, index, serial] {
        finish(index, serial, mbus::errorMsg(transport::ERR_BUS_LOST, "no reply from the bus"));
      });
  client_.send(std::move(msg), [this, index, serial](mbus::message&& reply) {
    finish(index, serial, std::move(reply));
  });
}

void Sweep::finish(uint32_t index, uint64_t serial, mbus::message&& reply) {
  Slot& slot = slots_[index];
  if (slot.done || slot.serial != serial) return;
  slot.done = true;
  slot.guard = mbus::Timer();
  --inFlight_;
  freeSlots_.push_back(index);
  record(noTargets_ ? nullptr : &slot.target, slot.startUs, reply);
  // Refill once per pass: new commands then leave in bursts, as replies came.
  refill_.schedule(loop_);
}

void Sweep::keepLatency(uint32_t us) {
  ++latencyCount_;
  if (latenciesUs_.size() < kLatencySamples) {
    latenciesUs_.push_back(us);
    return;
  }
  // Reservoir sampling: each latency so far is kept with equal chance.
  sampleState_ ^= sampleState_ << 13;
  sampleState_ ^= sampleState_ >> 7;
  sampleState_ ^= sampleState_ << 17;
  const uint64_t j = sampleState_ % latencyCount_;
  if (j < kLatencySamples) latenciesUs_[j] = us;
}

void Sweep::record(const Target* target, uint64_t startUs, const mbus::message& reply) {
  ++completed_;
  const uint32_t waitedUs =
      static_cast<uint32_t>(std::min<uint64_t>(loop_.nowUs() - startUs, UINT32_MAX));
  keepLatency(waitedUs);
  // A reply without an elapsed time (a timeout) shows the time waited for it.
  const FormatContext ctx{base_, opt_.verbose, waitedUs / 1000};
  using protocol::ReplyStatus;
  const ReplyStatus status = protocol::replyStatusOf(reply);
  ReasonTally* why = nullptr;
  switch (status) {
    case ReplyStatus::Ok:
    case ReplyStatus::Sent:
      ++ok_;
      break;
    case ReplyStatus::Failed:
      ++failed_;
      why = &failedWhy_;
      break;
    case ReplyStatus::Timeout:
      ++timedOut_;
      why = &timedOutWhy_;
      break;
    case ReplyStatus::Error:
      ++errors_;
      why = &errorWhy_;
      break;
  }
  if (why) why->add(replyReason(opt_.command, reply, ctx));
  // JSON keeps the target as written; the human form of -v adds a name's address.
  const std::string label = target ? target->label(opt_.verbose && !opt_.json) : std::string();
  // With several targets the human form, like nbtscan's, lists what answered,
  // and the errors, which say something is wrong with the sweep itself.
  if (opt_.json)
    emit(formatJson(opt_.command, label, reply, ctx));
  else if (opt_.all || !severalTargets() || status == ReplyStatus::Ok ||
           status == ReplyStatus::Error)
    emit(formatHuman(opt_.command, label, reply, ctx));
}

void Sweep::emit(const std::string& line) {
  out_ += line;
  out_ += '\n';
  if (out_.size() >= kOutputChunk) return flushOutput();
  // Lines reach the terminal once per pass, not once per reply.
  flushLater_.schedule(loop_);
}

void Sweep::clearProgress() {
  if (!progressShown_) return;
  fputs("\r\033[K", stderr);
  fflush(stderr);
  progressShown_ = false;
}

void Sweep::diagnostic(std::string_view line) {
  clearProgress();
  stderrLine(line);
}

void Sweep::flushOutput() {
  if (out_.empty() || ended()) return;
  clearProgress();
  // write(2), not stdio: a failed write must be seen here, at once.
  size_t at = 0;
  while (at < out_.size()) {
    const ssize_t n = write(STDOUT_FILENO, out_.data() + at, out_.size() - at);
    if (n >= 0) {
      at += static_cast<size_t>(n);
      continue;
    }
    if (errno == EINTR) continue;
    // Whoever read the output is gone (| head -1): the run ends, quietly.
    if (errno == EPIPE) {
      outputClosed_ = true;
    } else {
      outputFailed_ = true;
      fprintf(stderr, "sonde: cannot write to standard output: %s\n", strerror(errno));
    }
    break;
  }
  out_.clear();
}

void Sweep::drawProgress(bool final) {
  if (final) {
    fputs("\r\033[K", stderr);
    fflush(stderr);
    progressShown_ = false;
    return;
  }
  constexpr int kWidth = 20;
  // A total still growing (a file read as it is sent) shows as "N+".
  const uint64_t total = targets_->total();
  const bool known = targets_->complete();
  const int filled = static_cast<int>(known && total ? completed_ * kWidth / total : 0);
  const double elapsed = (loop_.nowUs() - startUs_) / 1e6;
  const double rate = elapsed > 0 ? completed_ / elapsed : 0;
  char eta[32] = "?";
  if (rate > 0 && known && total >= completed_)
    snprintf(eta, sizeof eta, "%.0fs", (total - completed_) / rate);
  fprintf(stderr,
          "\r\033[K[%.*s%*s] %zu/%" PRIu64 "%s done, %zu in flight, %.0f/s, %.1fs elapsed, ETA %s",
          filled, "####################", kWidth - filled, "", completed_, total, known ? "" : "+",
          inFlight_, rate, elapsed, eta);
  fflush(stderr);
  progressShown_ = true;
  progressTimer_ = mbus::Timer(loop_, kProgressUnits, [this] { drawProgress(false); });
}

void Sweep::printSummary() {
  loop_.updateTime();
  const double seconds = (loop_.nowUs() - startUs_) / 1e6;
  std::sort(latenciesUs_.begin(), latenciesUs_.end());
  auto pct = [&](double p) -> double {
    if (latenciesUs_.empty()) return 0;
    size_t i = static_cast<size_t>(p * (latenciesUs_.size() - 1) + 0.5);
    return latenciesUs_[i] / 1000.0;
  };
  const uint64_t total = noTargets_ ? 1 : targets_->total();
  std::string counted = std::to_string(total) + (total == 1 ? " target" : " targets");
  if (interrupted_) counted = "interrupted, " + std::to_string(completed_) + " of " + counted;
  fprintf(stderr,
          "%s: %zu answered, %zu timed out, %zu failed, %zu errors in %.2f s (%.0f/s); "
          "latency p50 %.1f ms, p99 %.1f ms\n",
          counted.c_str(), ok_, timedOut_, failed_, errors_, seconds,
          seconds > 0 ? completed_ / seconds : 0.0, pct(0.50), pct(0.99));
  // Then what did not succeed, by reason: what went wrong, at a glance.
  const struct {
    size_t count;
    const char* what;
    const ReasonTally& why;
  } groups[] = {{failed_, "failed", failedWhy_},
                {timedOut_, "timed out", timedOutWhy_},
                {errors_, errors_ == 1 ? "error" : "errors", errorWhy_}};
  for (const auto& g : groups) {
    const std::string reasons = g.why.text();
    if (g.count && !reasons.empty())
      fprintf(stderr, "  %zu %s: %s\n", g.count, g.what, reasons.c_str());
  }
  fflush(stderr);
}

}  // namespace cli
