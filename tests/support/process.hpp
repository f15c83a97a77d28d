#pragma once
// The programs of the build under test. Starting, waiting and output are the
// test kit's (testkit/process.hpp).
#include <string>

#include "testkit/process.hpp"
#include "testkit/temp_dir.hpp"

namespace testing_support {

// Path of a program of this build, e.g. program("sonde").
std::string program(const std::string& name);

// The instance name (SONDE_NAME) of the sondeds startSonded starts.
inline constexpr const char* kSondedName = "sonded-under-test";

// The sonded of this build on the unix bus at socketPath, named kSondedName.
testkit::Process startSonded(const std::string& socketPath);

// The sonded of this build on a unix bus of its own, in a temporary
// directory; serving() once its socket accepts connections.
class UnixSonded {
 public:
  UnixSonded();
  bool serving() const { return serving_; }
  const std::string& socket() const { return socket_; }
  std::string bus() const { return "unix:" + socket_; }
  testkit::Process& process() { return process_; }

 private:
  testkit::TempDir dir_;
  std::string socket_ = dir_.file("sonde.sock");
  testkit::Process process_ = startSonded(socket_);
  bool serving_;
};

}  // namespace testing_support
