/*
 * Queued datagrams are copied into fixed slots, and the end-of-pass call is scheduled at most once
 * per batch. A full batch or that call sends the slots with sendmmsg. Refusals are gathered while
 * sending and reported only once the batch is emptied.
 */
#include "net/datagram_batch.hpp"

#include <errno.h>
#include <sys/socket.h>

#include <vector>

DatagramBatch::DatagramBatch(mbus::ThinRunner& loop, FailureHandler onFailed)
    : loop_(loop), onFailed_(std::move(onFailed)) {
  flushAtEndOfPass_.setFunction([this] { flush(); });
}

void DatagramBatch::queue(uint32_t address, uint16_t port, const void* data, size_t length,
                          const void* owner, uint32_t tag) {
  // A full batch leaves first, so the 65th datagram starts a new batch rather than overwriting a
  // slot.
  if (count_ == kCapacity) flush();
  Slot& slot = slots_[count_++];
  slot.to = {};
  slot.to.sin_family = AF_INET;
  slot.to.sin_port = htons(port);
  slot.to.sin_addr.s_addr = address;
  slot.bytes.assign(static_cast<const char*>(data), length);
  slot.owner = owner;
  slot.tag = tag;
  if (!flushAtEndOfPass_.scheduled()) flushAtEndOfPass_.schedule(loop_);
}

void DatagramBatch::flush() {
  flushAtEndOfPass_.cancel();
  if (count_ == 0) return;
  std::array<iovec, kCapacity> iov;
  std::array<mmsghdr, kCapacity> msgs;
  for (size_t i = 0; i < count_; ++i) {
    iov[i] = {slots_[i].bytes.data(), slots_[i].bytes.size()};
    msgs[i] = {};
    msgs[i].msg_hdr.msg_name = &slots_[i].to;
    msgs[i].msg_hdr.msg_namelen = sizeof(sockaddr_in);
    msgs[i].msg_hdr.msg_iov = &iov[i];
    msgs[i].msg_hdr.msg_iovlen = 1;
  }
  // sendmmsg stops at the first datagram the system refuses and reports it
  // on the next call: that one fails alone and the rest still leave.
  std::vector<Failure> failures;
  // With no socket set, -1 goes to the system, so every datagram of the batch is reported as
  // failed.
  const int descriptor = socket_ ? socket_->descriptor : -1;
  size_t next = 0;
  while (next < count_) {
    const int n = ::sendmmsg(descriptor, &msgs[next], static_cast<unsigned>(count_ - next), 0);
    if (n < 0) {
      const int err = errno;
      // Interrupted before anything left: the same datagrams are tried again.
      if (err == EINTR) continue;
      failures.push_back({slots_[next].owner, slots_[next].tag, err});
      ++next;
      continue;
    }
    // A datagram that left shorter than queued counts as failed with EMSGSIZE.
    for (size_t i = next; i < next + static_cast<size_t>(n); ++i)
      if (msgs[i].msg_len < slots_[i].bytes.size())
        failures.push_back({slots_[i].owner, slots_[i].tag, EMSGSIZE});
    next += static_cast<size_t>(n);
  }
  // Emptied before the handlers run, so a handler that queues more starts a fresh batch.
  count_ = 0;
  for (const Failure& f : failures) onFailed_(f.owner, f.tag, f.error);
}
