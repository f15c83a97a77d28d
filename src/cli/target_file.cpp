#include "cli/target_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "cli/escapes.hpp"

namespace cli {

namespace {
constexpr size_t kReadBytes = 64 * 1024;

std::string cannotRead(const std::string& path, int error) {
  return "--file: cannot read '" + shownInput(path) + "': " + strerror(error);
}
}  // namespace

std::unique_ptr<TargetFile> TargetFile::open(const std::string& path, bool netbios,
                                             std::string& error) {
  const bool standardInput = path == "-";
  const int fd = standardInput ? STDIN_FILENO : ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    error = cannotRead(path, errno);
    return nullptr;
  }
  std::unique_ptr<TargetFile> file(new TargetFile(fd, !standardInput, path));
  file->name_ = standardInput ? "standard input" : path;
  file->netbios_ = netbios;
  struct stat st {};
  if (fstat(fd, &st) != 0) {
    error = cannotRead(path, errno);
    return nullptr;
  }
  if (S_ISREG(st.st_mode)) {
    const off_t at = lseek(fd, 0, SEEK_CUR);
    file->regular_ = at >= 0;
    file->start_ = at;
  }
  return file;
}

TargetFile::TargetFile(int fd, bool own, std::string path)
    : fd_(fd), ownFd_(own), path_(std::move(path)) {}

TargetFile::~TargetFile() {
  watch_.stop();
  if (ownFd_) close(fd_);
}

bool TargetFile::check(uint64_t& targets, std::string& error) {
  targets = 0;
  for (TargetEntry entry;;) {
    switch (next(entry, error, true)) {
      case Read::Entry:
        targets += entry.size();
        continue;
      case Read::End:
        break;
      case Read::Later:  // not with block
      case Read::Bad:
        return false;
    }
    break;
  }
  if (lseek(fd_, start_, SEEK_SET) < 0) {
    error = cannotRead(path_, errno);
    return false;
  }
  buffer_.clear();
  pos_ = 0;
  eof_ = skipping_ = false;
  line_ = 0;
  return true;
}

bool TargetFile::watch(mbus::ThinRunner& loop, std::function<void()> arrived) {
  if (regular_) return false;
  arrived_ = std::move(arrived);
  // Interest comes with wanted(); epoll refuses what never waits (/dev/null).
  return !watch_.start(loop, fd_, 0, [this](unsigned) {
    (void)readOnce();
    (void)watch_.setInterest(0);
    arrived_();
  });
}

void TargetFile::wanted() {
  if (watch_.active() && !eof_ && readError_.empty()) (void)watch_.setInterest(mbus::EV_READ);
}

bool TargetFile::readOnce() {
  if (eof_ || !readError_.empty()) return false;
  // What was taken goes before more comes.
  buffer_.erase(0, pos_);
  pos_ = 0;
  const size_t had = buffer_.size();
  buffer_.resize(had + kReadBytes);
  ssize_t n;
  do {
    n = read(fd_, buffer_.data() + had, kReadBytes);
  } while (n < 0 && errno == EINTR);
  buffer_.resize(had + static_cast<size_t>(std::max<ssize_t>(n, 0)));
  if (n > 0) return true;
  if (n == 0) {
    eof_ = true;
    return true;
  }
  if (errno != EAGAIN) readError_ = cannotRead(path_, errno);
  return false;
}

std::string TargetFile::where() const {
  return name_ + " line " + std::to_string(line_);
}

TargetFile::Read TargetFile::next(TargetEntry& out, std::string& error, bool block) {
  while (true) {
    const size_t newline = buffer_.find('\n', pos_);
    if (skipping_) {
      pos_ = newline == std::string::npos ? buffer_.size() : newline + 1;
      skipping_ = newline == std::string::npos;
      if (!skipping_) continue;
    }
    const size_t end = newline == std::string::npos ? buffer_.size() : newline;
    std::string_view line;
    if (!skipping_ && end - pos_ > kMaxLineBytes) {
      // Only a comment may run on that long: the target before it is kept.
      line = std::string_view(buffer_).substr(pos_, kMaxLineBytes);
      const size_t hash = line.find('#');
      if (hash == std::string_view::npos) {
        ++line_;
        error = where() + ": longer than " + std::to_string(kMaxLineBytes) + " bytes: '" +
                shownInput(line) + "'";
        return Read::Bad;
      }
      line = line.substr(0, hash);
      pos_ = newline == std::string::npos ? buffer_.size() : newline + 1;
      skipping_ = newline == std::string::npos;
    } else if (!skipping_ && (newline != std::string::npos || (eof_ && pos_ < end))) {
      line = std::string_view(buffer_).substr(pos_, end - pos_);
      pos_ = newline == std::string::npos ? end : newline + 1;
    } else if (eof_) {
      return Read::End;
    } else {
      if (watch_.active() && !block) return Read::Later;
      if (readOnce()) continue;
      if (readError_.empty()) return Read::Later;
      error = readError_;
      return Read::Bad;
    }
    ++line_;
    line = line.substr(0, line.find('#'));
    const size_t first = line.find_first_not_of(" \t\r");
    if (first == std::string_view::npos) continue;
    line = line.substr(first, line.find_last_not_of(" \t\r") - first + 1);
    std::string why;
    if (!parseCommandTarget(line, netbios_, out, why)) {
      error = where() + ": " + why;
      return Read::Bad;
    }
    return Read::Entry;
  }
}

}  // namespace cli
