#include "transport/unix/framed_stream.hpp"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include "mbus/errors.hpp"
#include "mbus/thin_runner.hpp"

namespace transport {

namespace {

constexpr size_t kReadChunk = 64 * 1024;

// Writes as much of out[start..] as the socket takes; false on a hard error.
bool writeSome(int fd, const std::string& out, size_t& start) {
  while (start < out.size()) {
    ssize_t n = ::send(fd, out.data() + start, out.size() - start, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) {
      start += static_cast<size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
  }
  return true;
}

}  // namespace

FramedStream::FramedStream(mbus::ThinRunner& loop, int fd, size_t maxPending)
    : loop_(loop), fd_(fd), maxPending_(maxPending) {
  flush_.setFunction([this] { flushNow(); });
}

FramedStream::~FramedStream() {
  close();
}

void FramedStream::start(FrameFn onFrame, EndFn onEnd) {
  onFrame_ = std::move(onFrame);
  onEnd_ = std::move(onEnd);
  if (auto err = watch_.start(loop_, fd_, interest(), [this](unsigned ev) { onEvents(ev); }))
    end(End::ReadFailed, *err);
}

void FramedStream::close() {
  if (fd_ < 0) return;
  watch_.stop();
  flush_.cancel();
  ::close(fd_);
  fd_ = -1;
  out_.clear();
  outStart_ = 0;
  writeArmed_ = false;
}

void FramedStream::end(End why, const std::string& detail) {
  // Replies to what came before the end still go out, as far as the socket
  // takes them at once: a peer that stopped writing may still read.
  if (why != End::WriteFailed && why != End::OutputTooLarge && fd_ >= 0)
    writeSome(fd_, out_, outStart_);
  close();
  // Called once: cleared before it runs.
  EndFn fn = std::move(onEnd_);
  onEnd_ = nullptr;
  if (fn) fn(why, detail);
}

void FramedStream::send(const mbus::message& msg) {
  if (fd_ < 0) return;
  appendFrame(msg, out_);
  if (maxPending_ != 0 && out_.size() - outStart_ > maxPending_)
    return end(End::OutputTooLarge,
               "pending output exceeds " + std::to_string(maxPending_) + " bytes");
  // One write per pass carries every frame queued during it.
  if (!writeArmed_) flush_.schedule(loop_);
}

void FramedStream::flushNow() {
  if (fd_ < 0) return;
  if (!writeSome(fd_, out_, outStart_))
    return end(End::WriteFailed, mbus::sysctlErrorStr("send", errno));
  const bool drained = outStart_ == out_.size();
  if (drained) {
    // Large replies' room goes back once they are written.
    if (out_.capacity() > 65536)
      std::string().swap(out_);
    else
      out_.clear();
    outStart_ = 0;
  } else if (outStart_ > 65536) {
    out_.erase(0, outStart_);
    outStart_ = 0;
  }
  if (drained == writeArmed_) {
    writeArmed_ = !drained;
    watch_.setInterest(interest());
  }
  // Last: it may close the stream.
  if (drained && onDrained_) onDrained_();
}

void FramedStream::stopReading() {
  reading_ = false;
  watch_.setInterest(interest());
}

unsigned FramedStream::interest() const {
  // A hang-up is watched for always: a stream that reads no more (its peer
  // stopped writing, or the service is stopping) still learns that its peer
  // has gone.
  return (reading_ ? mbus::EV_READ : 0) | (writeArmed_ ? mbus::EV_WRITE : 0) | mbus::EV_HANGUP;
}

void FramedStream::onEvents(unsigned events) {
  if (events & mbus::EV_WRITE) flushNow();
  // A failed write has ended (closed) the stream.
  if (fd_ < 0) return;
  const bool hungUp = events & mbus::EV_HANGUP;
  if (reading_ && (events & mbus::EV_READ)) return readFrames(hungUp);
  if (hungUp) end(End::PeerClosed, "");
}

void FramedStream::readFrames(bool hungUp) {
  char buf[kReadChunk];
  const ssize_t n = ::recv(fd_, buf, sizeof buf, MSG_DONTWAIT);
  if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return;
  if (n == 0 && !hungUp && onPeerDoneWriting_) {
    // Only the peer's writing has ended: it waits for its answers.
    reading_ = false;
    watch_.setInterest(interest());
    return onPeerDoneWriting_();
  }
  if (n == 0) return end(End::PeerClosed, "");
  if (n < 0) return end(End::ReadFailed, mbus::sysctlErrorStr("recv", errno));
  in_.append(buf, static_cast<size_t>(n));
  std::string_view body;
  // A frame whose handling ended the stream (closed it) ends the reading.
  while (fd_ >= 0) {
    const FrameReader::Status status = in_.next(body);
    if (status == FrameReader::Status::NeedMore) break;
    if (status == FrameReader::Status::TooLarge) {
      // The stream cannot be resynchronised past a frame nobody will read.
      return end(End::FrameTooLarge, "frame of " + std::to_string(in_.announced()) +
                                         " bytes exceeds " + std::to_string(mbus::kMaxMessage));
    }
    if (onFrame_) onFrame_(body);
  }
}

}  // namespace transport
