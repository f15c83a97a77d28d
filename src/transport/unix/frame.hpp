#pragma once
// Stream framing: a 4-byte big-endian length, then that many bytes of CBOR.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "mbus/codec.hpp"  // findSequence, for the transports that read frames
#include "mbus/message.hpp"

namespace transport {

// Appends msg as one frame.
void appendFrame(const mbus::message& msg, std::string& out);

// Accumulates received bytes and hands out whole frames.
class FrameReader {
 public:
  enum class Status { Frame, NeedMore, TooLarge };

  void append(const char* data, size_t n) { buf_.append(data, n); }
  // On Frame, body views the frame's bytes until the next call.
  Status next(std::string_view& body);
  // Length announced by the frame that was too large.
  uint32_t announced() const { return announced_; }
  size_t buffered() const { return buf_.size() - start_; }
  // Bytes of memory held, read or not.
  size_t room() const { return buf_.capacity(); }

 private:
  std::string buf_;
  size_t start_ = 0;
  uint32_t announced_ = 0;
};

}  // namespace transport
