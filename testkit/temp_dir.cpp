/*
 * Creates a uniquely named directory under /tmp with mkdtemp, aborting the program when that
 * fails, and removes it with all its contents on destruction; fileContents reads a whole file into
 * a string.
 */
#include "testkit/temp_dir.hpp"

#include <stdlib.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <system_error>

namespace testkit {

TempDir::TempDir(std::string_view prefix) {
  // mkdtemp overwrites the six X characters in place, so tmpl is edited through data() and then
  // kept as the path.
  std::string tmpl = "/tmp/" + std::string(prefix) + "-XXXXXX";
  if (!mkdtemp(tmpl.data())) {
    perror("testkit: mkdtemp");
    abort();
  }
  path_ = tmpl;
}

TempDir::~TempDir() {
  std::error_code ec;
  // The error_code overload keeps a removal failure from throwing out of the destructor.
  std::filesystem::remove_all(path_, ec);
}

std::string fileContents(const std::string& path) {
  if (path.empty()) return {};
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

}  // namespace testkit
