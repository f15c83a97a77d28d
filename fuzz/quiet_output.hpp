#pragma once
// What the service writes to standard output goes nowhere while fuzzing, so
// that libFuzzer's own lines stay readable and the run is not slowed by it.
#include <iostream>
#include <streambuf>

class NullBuffer : public std::streambuf {
 protected:
  int overflow(int c) override { return c == traits_type::eof() ? 0 : c; }
  std::streamsize xsputn(const char*, std::streamsize n) override { return n; }
};

// Once per process; later calls do nothing.
inline void silenceStandardOutput() {
  static NullBuffer sink;
  static std::streambuf* const original = std::cout.rdbuf(&sink);
  (void)original;
}
