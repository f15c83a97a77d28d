#include "transport/unix/frame.hpp"

#include "mbus/codec.hpp"

namespace transport {

namespace {
constexpr size_t kKeptRoom = 65536;
}

void appendFrame(const mbus::message& msg, std::string& out) {
  const size_t at = out.size();
  out.append(4, '\0');
  mbus::encodeMessage(msg, out);
  const uint32_t n = static_cast<uint32_t>(out.size() - at - 4);
  out[at] = static_cast<char>(n >> 24);
  out[at + 1] = static_cast<char>(n >> 16);
  out[at + 2] = static_cast<char>(n >> 8);
  out[at + 3] = static_cast<char>(n);
}

FrameReader::Status FrameReader::next(std::string_view& body) {
  // Drop what the previous call handed out once it is a good share of the buffer.
  if (start_ > 0 && (start_ == buf_.size() || start_ > kKeptRoom)) {
    buf_.erase(0, start_);
    start_ = 0;
    // The room a large frame took goes back once it is read: an idle client
    // that once sent one would otherwise hold it for as long as it stays.
    if (buf_.empty() && buf_.capacity() > kKeptRoom) std::string().swap(buf_);
  }
  if (buf_.size() - start_ < 4) return Status::NeedMore;
  const auto* p = reinterpret_cast<const unsigned char*>(buf_.data() + start_);
  const uint32_t n = uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | p[3];
  if (n > mbus::kMaxMessage) {
    announced_ = n;
    return Status::TooLarge;
  }
  if (buf_.size() - start_ - 4 < n) return Status::NeedMore;
  body = std::string_view(buf_.data() + start_ + 4, n);
  start_ += 4 + n;
  return Status::Frame;
}

}  // namespace transport
