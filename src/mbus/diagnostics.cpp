#include "mbus/diagnostics.hpp"

#include <iostream>

namespace mbus {

namespace {
struct Sink {
  DiagSink write;
  std::string prefix;
};
Sink& sink() {
  static Sink s;
  return s;
}
}  // namespace

void setDiagSink(DiagSink write) {
  sink().write = std::move(write);
}

void setDiagPrefix(std::string prefix) {
  sink().prefix = std::move(prefix);
}

void diagLine(std::string_view line) {
  Sink& s = sink();
  if (s.write) {
    if (s.prefix.empty()) return s.write(line);
    std::string whole = s.prefix;
    whole += line;
    return s.write(whole);
  }
  std::cout << s.prefix << line << std::endl;
}

}  // namespace mbus
