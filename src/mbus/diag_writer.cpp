#include "mbus/diag_writer.hpp"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "mbus/diagnostics.hpp"
#include "mbus/thin_runner.hpp"

namespace mbus {

DiagWriter::DiagWriter(ThinRunner& loop, int fd) : loop_(loop), fd_(fd) {
  struct stat st {};
  if (fstat(fd, &st) == 0) {
    if (S_ISSOCK(st.st_mode)) {
      // send() takes MSG_DONTWAIT per call: the socket's own flags stay.
      socket_ = true;
    } else if (S_ISFIFO(st.st_mode) || S_ISCHR(st.st_mode)) {
      // O_NONBLOCK belongs to the open file, which a shell or a pipeline may
      // share: a private open of the same pipe or terminal carries it alone.
      const std::string path = "/proc/self/fd/" + std::to_string(fd);
      const int own = open(path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
      if (own >= 0) {
        fd_ = own;
        ownFd_ = true;
      }
    }
    // A regular file never waits on a reader: written as it is.
  }
  setDiagSink([this](std::string_view line) { write(line); });
}

DiagWriter::~DiagWriter() {
  setDiagSink(nullptr);
  if (!broken_ && buffered() > 0) writeSome();
  watch_.stop();
  if (ownFd_) close(fd_);
}

void DiagWriter::write(std::string_view line) {
  if (broken_) return;
  if (buffered() + line.size() + 1 > kMaxBuffered) {
    ++dropped_;
    return;
  }
  buf_.append(line);
  buf_ += '\n';
  if (!watch_.active()) flush();
}

void DiagWriter::flush() {
  if (!writeSome()) {
    broken_ = true;
    watch_.stop();
    buf_.clear();
    start_ = 0;
    return;
  }
  if (buffered() == 0 && dropped_ > 0) {
    const std::string note =
        "diagnostics: " + std::to_string(dropped_) + " lines dropped while output was blocked\n";
    dropped_ = 0;
    buf_ += note;
    if (!writeSome()) return;
  }
  if (buffered() == 0) {
    buf_.clear();
    start_ = 0;
    watch_.stop();
    return;
  }
  if (!watch_.active()) {
    // Waits for the reader; a descriptor the loop cannot watch (a regular
    // file) never gets here.
    if (watch_.start(loop_, fd_, EV_WRITE, [this](unsigned) { flush(); })) broken_ = true;
  }
}

bool DiagWriter::writeSome() {
  while (start_ < buf_.size()) {
    const char* p = buf_.data() + start_;
    const size_t n = buf_.size() - start_;
    const ssize_t w = socket_ ? ::send(fd_, p, n, MSG_DONTWAIT | MSG_NOSIGNAL) : ::write(fd_, p, n);
    if (w > 0) {
      start_ += static_cast<size_t>(w);
      continue;
    }
    if (w < 0 && errno == EINTR) continue;
    if (w < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
    return false;
  }
  if (start_ > 65536 && start_ * 2 > buf_.size()) {
    buf_.erase(0, start_);
    start_ = 0;
  }
  return true;
}

}  // namespace mbus
