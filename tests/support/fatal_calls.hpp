#pragma once
// A seccomp filter that ends the calling process (SIGSYS) on the system
// calls listed: the way a test shows that a path does without them. Install
// it only in a forked child (testkit::Process::fork), after its set-up; the
// child then leaves with _exit, since tearing down may make those calls.
#include <cstdint>
#include <optional>
#include <vector>

namespace testing_support {

struct FatalCall {
  long number;                   // __NR_...
  std::optional<uint32_t> arg1;  // only when the second argument is this
};

// False when the filter could not be installed.
bool makeCallsFatal(const std::vector<FatalCall>& calls);

}  // namespace testing_support
