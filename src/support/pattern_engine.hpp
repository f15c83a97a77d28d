#pragma once
// The pattern engine behind the probes' expect patterns: a thin adapter over
// RE2. Patterns and texts are byte ranges (Latin-1 mode, so any byte, zero
// included, stands for itself); a test is an unanchored search in multi-line
// mode (^ and $ also match at line boundaries: after and before a \n);
// matching is linear in the text, so no pattern can stall the loop.
//
// Compiled programs are shared between all patterns of the same text that
// are alive at once: thousands of probes running one script hold one
// compiled program, not thousands. Sharing is invisible to the caller, as a
// compiled program never changes.
#include <string>

#include "support/ref_counted.hpp"

namespace support {

class CompiledPattern;

// What reMake fills in: a reference to the shared compiled program.
struct ReProgram {
  ReProgram();
  ~ReProgram();
  ReProgram(const ReProgram&) = delete;
  ReProgram& operator=(const ReProgram&) = delete;

  Ref<CompiledPattern> compiled;
};

// Compiles the bytes [begin, end) into prog. The two last arguments are
// reserved and must be 0. Returns 0 when the pattern compiled, -1 otherwise.
int reMake(ReProgram& prog, const char* begin, const char* end, int, int);
// Searches [begin, end) for the pattern: 1 when found, 0 when not, and 0 for
// a program that did not compile.
int reMatchChar(const ReProgram& prog, const char* begin, const char* end);
// The engine's text for why the pattern did not compile; empty if it did.
const std::string& reError(const ReProgram& prog);

// Number of distinct compiled programs alive (for tests and benchmarks).
size_t reCachedPrograms();
// Bytes searched by reMatchChar since the process started (for tests and
// benchmarks: the work patterns cost).
size_t reScannedBytes();

}  // namespace support
