#pragma once
// Collects what is written to std::cout while it lives, for checking
// diagnostic lines.
#include <iostream>
#include <sstream>
#include <string>

namespace testing_support {

class CoutCapture {
 public:
  CoutCapture() : old_(std::cout.rdbuf(buffer_.rdbuf())) {}
  ~CoutCapture() { std::cout.rdbuf(old_); }
  CoutCapture(const CoutCapture&) = delete;
  CoutCapture& operator=(const CoutCapture&) = delete;

  std::string text() const { return buffer_.str(); }
  void clear() { buffer_.str(""); }

 private:
  std::ostringstream buffer_;
  std::streambuf* old_;
};

}  // namespace testing_support
