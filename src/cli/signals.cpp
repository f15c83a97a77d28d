#include "cli/signals.hpp"

#include <signal.h>

namespace cli {

namespace {
volatile sig_atomic_t gotInterrupt = 0;

void onInterrupt(int) {
  gotInterrupt = 1;
}
}  // namespace

void catchInterrupt() {
  struct sigaction sa = {};
  sa.sa_handler = onInterrupt;
  sigemptyset(&sa.sa_mask);
  sigaction(SIGINT, &sa, nullptr);
  signal(SIGPIPE, SIG_IGN);
}

bool interrupted() {
  return gotInterrupt != 0;
}

}  // namespace cli
