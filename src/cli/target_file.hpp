#pragma once
// Targets from a file or standard input, one per line, '#' starting a
// comment, read a piece at a time as they are needed: a file of millions of
// lines is never held whole, and a line is never kept beyond kMaxLineBytes.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "cli/targets.hpp"
#include "mbus/io_watch.hpp"
#include "mbus/thin_runner.hpp"

namespace cli {

// Longer lines are refused (what a comment holds past it is skipped).
inline constexpr size_t kMaxLineBytes = 64 * 1024;

class TargetFile {
 public:
  // Opens path ('-': standard input) for a command (netbios: IPv4 hosts
  // alone, else HOST:PORTS). Null with "--file: cannot read 'x': <why>".
  static std::unique_ptr<TargetFile> open(const std::string& path, bool netbios,
                                          std::string& error);
  ~TargetFile();
  TargetFile(const TargetFile&) = delete;
  TargetFile& operator=(const TargetFile&) = delete;

  // A regular file can be read twice: checked through before anything is
  // sent, then read again as targets are sent. A pipe cannot.
  bool rereadable() const { return regular_; }
  // Reads a rereadable file through, checking every line, and rewinds it;
  // targets is how many its lines name. False with the first bad line.
  bool check(uint64_t& targets, std::string& error);

  enum class Read { Entry, Later, End, Bad };
  // The next line's target. Later: a watched pipe or terminal holds no
  // whole line yet; block instead waits for one. Bad: error names the file
  // and line, or says why the file could not be read.
  Read next(TargetEntry& out, std::string& error, bool block = false);
  // Reads of a pipe or terminal wait for the loop: wanted() asks for input,
  // and arrived runs once some came. False when the loop cannot watch this
  // file (it is then read as it comes, as a regular file is).
  bool watch(mbus::ThinRunner& loop, std::function<void()> arrived);
  void wanted();

 private:
  TargetFile(int fd, bool own, std::string path);
  // One read into the buffer; true when it brought bytes or the end.
  bool readOnce();
  std::string where() const;

  int fd_;
  bool ownFd_;
  std::string path_;  // as given, for "cannot read"
  std::string name_;  // in "NAME line N"
  bool netbios_ = false;
  bool regular_ = false;
  int64_t start_ = 0;  // offset the file was read from (standard input may not start at 0)
  std::string buffer_;
  size_t pos_ = 0;
  bool eof_ = false;
  bool skipping_ = false;  // the rest of an over-long commented line
  uint64_t line_ = 0;
  std::string readError_;
  mbus::IoWatch watch_;
  std::function<void()> arrived_;
};

}  // namespace cli
