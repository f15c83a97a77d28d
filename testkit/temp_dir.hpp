#pragma once
// A temporary directory for tests and benchmarks: sockets, logs, certificates.
#include <string>
#include <string_view>

namespace testkit {

// A fresh directory under /tmp (short paths: unix socket names must fit in
// 108 bytes), removed with its contents at the end.
class TempDir {
 public:
  explicit TempDir(std::string_view prefix = "sonde-test");
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }
  std::string file(std::string_view name) const { return path_ + "/" + std::string(name); }

 private:
  std::string path_;
};

// The whole file at path: a log, a certificate the test made. Empty when it
// cannot be read (or path is empty).
std::string fileContents(const std::string& path);

}  // namespace testkit
