#pragma once
// Writes the diagnostic lines of a program on a loop to a descriptor without
// ever blocking the loop. Lines wait in a bounded buffer while the reader is
// slow; those that do not fit are counted, and the count is written as one
// line once the output drains.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "mbus/io_watch.hpp"

namespace mbus {

class ThinRunner;

class DiagWriter {
 public:
  static constexpr size_t kMaxBuffered = 1 << 20;

  // Becomes the diagnostic sink while it lives.
  DiagWriter(ThinRunner& loop, int fd);
  // Makes a last attempt to write what waits, without blocking.
  ~DiagWriter();
  DiagWriter(const DiagWriter&) = delete;
  DiagWriter& operator=(const DiagWriter&) = delete;

  void write(std::string_view line);
  size_t buffered() const { return buf_.size() - start_; }
  // Lines dropped since the last report of them.
  uint64_t dropped() const { return dropped_; }

 private:
  void flush();
  // False when the output is broken for good.
  bool writeSome();

  ThinRunner& loop_;
  int fd_ = -1;
  bool ownFd_ = false;
  bool socket_ = false;
  bool broken_ = false;
  std::string buf_;
  size_t start_ = 0;
  uint64_t dropped_ = 0;
  IoWatch watch_;
};

}  // namespace mbus
