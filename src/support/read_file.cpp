/*
 * Reads a whole file into a string, capped at one byte past a limit. Open and read failures come
 * back as strerror text.
 */
#include "support/read_file.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace support {

std::optional<std::string> readFile(const std::string& path, size_t limit, std::string& why) {
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    why = strerror(errno);
    return std::nullopt;
  }
  std::string text;
  char buf[65536];
  // Stops once more than limit bytes are held, so at most limit plus one 64 KiB buffer is read.
  while (text.size() <= limit) {
    const ssize_t n = read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      why = strerror(errno);
      close(fd);
      return std::nullopt;
    }
    if (n == 0) break;
    text.append(buf, static_cast<size_t>(n));
  }
  close(fd);
  // With limit 10 and a 100-byte file, one read takes 100 bytes and this cuts them to 11.
  if (text.size() > limit + 1) text.resize(limit + 1);
  return text;
}

}  // namespace support
