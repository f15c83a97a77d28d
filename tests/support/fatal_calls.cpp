/*
 * Builds a seccomp program in classic BPF. For each listed call it loads the call number and
 * compares it, optionally loads and compares the second argument, and kills the process on a
 * match. Anything unmatched reaches the final allow.
 */
#include "support/fatal_calls.hpp"

#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>

#include <cstddef>

namespace testing_support {

bool makeCallsFatal(const std::vector<FatalCall>& calls) {
  std::vector<sock_filter> filter;
  for (const FatalCall& c : calls) {
    filter.push_back(BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)));
    const auto number = static_cast<uint32_t>(c.number);
    if (c.arg1) {
      // On no match, the offset 3 skips the argument load, its test and the kill; the offset 1
      // skips only the kill.
      filter.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, number, 0, 3));
      filter.push_back(BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, args[1])));
      filter.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, *c.arg1, 0, 1));
    } else {
      filter.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, number, 0, 1));
    }
    filter.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_KILL_PROCESS));
  }
  filter.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW));
  sock_fprog prog{static_cast<unsigned short>(filter.size()), filter.data()};
  return ::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 &&
         ::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &prog) == 0;
}

}  // namespace testing_support
