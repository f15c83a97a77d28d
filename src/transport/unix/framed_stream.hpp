#pragma once
// One end of a stream socket carrying length-framed messages: either side of
// the unix bus. Reads whole frames and hands them out; queues outgoing
// frames and writes everything one loop pass queued in one go at its end,
// or as the socket takes it when it is full.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "mbus/deferred_call.hpp"
#include "mbus/io_watch.hpp"
#include "mbus/message.hpp"
#include "transport/unix/frame.hpp"

namespace mbus {
class ThinRunner;
}

namespace transport {

class FramedStream {
 public:
  enum class End {
    PeerClosed,      // the other end closed the stream
    ReadFailed,      // detail: "recv: ..."
    WriteFailed,     // detail: "send: ..."
    FrameTooLarge,   // detail: "frame of N bytes exceeds M"
    OutputTooLarge,  // detail: "pending output exceeds N bytes"
  };
  // Each frame's body, valid during the call.
  using FrameFn = std::function<void(std::string_view body)>;
  // Called once when the stream ended by itself; it is closed already,
  // after a last write of what was queued (unless writing was the trouble).
  // Neither callback may destroy the stream: its owner closes it and lets
  // it go after the pass (deleteLater), or tells its own callers later.
  using EndFn = std::function<void(End end, const std::string& detail)>;

  // Takes fd (non-blocking) over; it is closed with the stream. maxPending:
  // bytes queued and not yet taken by the socket past which the stream ends
  // (0: no bound).
  FramedStream(mbus::ThinRunner& loop, int fd, size_t maxPending);
  // Closes without calling back.
  ~FramedStream();
  FramedStream(const FramedStream&) = delete;
  FramedStream& operator=(const FramedStream&) = delete;

  void start(FrameFn onFrame, EndFn onEnd);
  // Before start: a peer that shuts down its writing (shutdown(SHUT_WR)) and
  // still reads has not gone. The stream then reads no more, calls fn and
  // goes on writing, until the peer hangs up (PeerClosed) or its owner
  // closes it. Without fn the first end of input ends the stream.
  void keepWritingAfterPeerEnds(std::function<void()> fn) { onPeerDoneWriting_ = std::move(fn); }
  // fn is called each time everything queued has been written.
  void onDrained(std::function<void()> fn) { onDrained_ = std::move(fn); }
  // Queues msg as one frame, written at the end of the pass. May end the
  // stream, calling back, before it returns.
  void send(const mbus::message& msg);
  // Writes what the socket takes now. May end the stream, calling back.
  void flushNow();
  // Reads no more frames; what is queued still goes out as the socket takes
  // it. A peer that closes is then seen only when a write fails.
  void stopReading();
  // Stops at once: the descriptor is closed, queued output dropped, and
  // neither callback is called any more.
  void close();

  bool open() const { return fd_ >= 0; }
  // Nothing queued is left to write (always so once closed).
  bool flushed() const { return out_.size() == outStart_; }

 private:
  unsigned interest() const;
  void onEvents(unsigned events);
  // hungUp: the peer has gone for good, not only stopped writing.
  void readFrames(bool hungUp);
  void end(End why, const std::string& detail);

  mbus::ThinRunner& loop_;
  int fd_;
  size_t maxPending_;
  mbus::IoWatch watch_;
  mbus::DeferredCall flush_;
  FrameFn onFrame_;
  EndFn onEnd_;
  std::function<void()> onPeerDoneWriting_;
  std::function<void()> onDrained_;
  FrameReader in_;
  std::string out_;
  size_t outStart_ = 0;
  bool writeArmed_ = false;
  bool reading_ = true;
};

}  // namespace transport
