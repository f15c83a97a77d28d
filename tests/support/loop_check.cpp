/*
 * Checks, at the end of a test, that a loop holds no descriptors, timers, deferred calls or
 * pending deletes.
 */
#include "support/loop_check.hpp"

#include <gtest/gtest.h>

#include "mbus/diagnostics.hpp"

namespace testing_support {

void expectLoopEmpty(mbus::ThinRunner& loop) {
  // Letting go of the diagnostics report timer first keeps it from counting as armed.
  mbus::forgetDiagLoop(loop);
  // A zero-wait pass runs deferred calls and destroys what was released before counting.
  loop.runOnce(0);
  EXPECT_EQ(loop.registeredCount(), 0u) << "descriptors still watched";
  EXPECT_EQ(loop.armedTimers(), 0u) << "timers still armed";
  EXPECT_FALSE(loop.hasDeferredCalls()) << "calls still deferred";
  EXPECT_EQ(loop.pendingDeletes(), 0u) << "objects still waiting to be destroyed";
}

}  // namespace testing_support
