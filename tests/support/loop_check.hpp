#pragma once
// The last check of a test on a loop, as libuv's tests end theirs: once
// what the test made is gone and one more pass has destroyed what was
// released, the loop holds no watched descriptor, no armed timer, no
// deferred call and nothing waiting to be destroyed. What a case leaves
// behind is its failure.
#include "mbus/thin_runner.hpp"

namespace testing_support {

// Runs one pass (waiting for nothing), then checks that loop is empty.
// The diagnostic limits' report timer is the process's, not the test's: it
// is let go first.
void expectLoopEmpty(mbus::ThinRunner& loop);

// Declared right after the loop (and after any clock the loop reads), it
// checks the loop when it goes, after everything declared after it.
class LoopEndsEmpty {
 public:
  explicit LoopEndsEmpty(mbus::ThinRunner& loop) : loop_(loop) {}
  ~LoopEndsEmpty() { expectLoopEmpty(loop_); }
  LoopEndsEmpty(const LoopEndsEmpty&) = delete;
  LoopEndsEmpty& operator=(const LoopEndsEmpty&) = delete;

 private:
  mbus::ThinRunner& loop_;
};

}  // namespace testing_support
