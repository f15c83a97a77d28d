#include "exporter/password_check.hpp"

#include <crypt.h>
#include <pthread.h>
#include <signal.h>

#include <cstring>

namespace exporter {

PasswordCheck::PasswordCheck(mbus::ThinRunner& loop, unsigned dummyCost) {
  // The thread starts with every signal blocked: a SIGTERM meant for the
  // loop's signalfd must never land here (and end the process), whenever
  // the loop takes its signals.
  sigset_t all, before;
  sigfillset(&all);
  pthread_sigmask(SIG_SETMASK, &all, &before);
  thread_ = std::thread(&PasswordCheck::work, this, dummyCost, std::weak_ptr<LoopSide>(loopSide_),
                        loop.postBox());
  pthread_sigmask(SIG_SETMASK, &before, nullptr);
}

PasswordCheck::~PasswordCheck() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    stop_ = true;
  }
  wake_.notify_one();
  thread_.join();
}

bool PasswordCheck::check(std::string password, std::string hash, Done done) {
  const uint64_t id = nextId_++;
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (jobs_.size() >= kQueueLimit) return false;
    jobs_.push_back({id, std::move(password), std::move(hash)});
  }
  wake_.notify_one();
  // The verdict comes through the PostBox, on a later pass: never before this.
  loopSide_->waiting.emplace(id, std::move(done));
  return true;
}

void PasswordCheck::LoopSide::deliver(uint64_t id, bool match) {
  auto it = waiting.find(id);
  if (it == waiting.end()) return;
  Done done = std::move(it->second);
  waiting.erase(it);
  done(match);
}

void PasswordCheck::work(unsigned dummyCost, std::weak_ptr<LoopSide> side,
                         std::shared_ptr<mbus::PostBox> box) {
  // crypt_data is large: one for the thread's life.
  auto data = std::make_unique<crypt_data>();
  // A hash nobody's password matches, of the users' cost: made here, first,
  // since making it costs as much as a check.
  std::string dummy;
  char salt[CRYPT_GENSALT_OUTPUT_SIZE];
  if (crypt_gensalt_rn("$2b$", dummyCost, nullptr, 0, salt, sizeof salt)) {
    memset(data.get(), 0, sizeof *data);
    if (const char* h = crypt_rn("no user has this password", salt, data.get(), sizeof *data))
      dummy = h;
  }
  for (;;) {
    Job job;
    {
      std::unique_lock<std::mutex> lock(mu_);
      wake_.wait(lock, [this] { return stop_ || !jobs_.empty(); });
      if (stop_) return;
      job = std::move(jobs_.front());
      jobs_.pop_front();
    }
    const std::string& hash = job.hash.empty() ? dummy : job.hash;
    memset(data.get(), 0, sizeof *data);
    const char* h = hash.empty()
                        ? nullptr
                        : crypt_rn(job.password.c_str(), hash.c_str(), data.get(), sizeof *data);
    const bool match = !job.hash.empty() && h && job.hash == h;
    std::fill(job.password.begin(), job.password.end(), '\0');
    box->post([side, id = job.id, match] {
      if (auto s = side.lock()) s->deliver(id, match);
    });
  }
}

}  // namespace exporter
