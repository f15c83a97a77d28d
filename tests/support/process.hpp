#pragma once
// Runs the project's programs from tests to completion, with captured output.
// Programs in the background: ServiceProcess in unix_peer.hpp.
#include <chrono>
#include <string>
#include <vector>

namespace testing_support {

struct RunResult {
  int exitStatus = -1;  // -1 when killed by a signal or timed out
  std::string out, err;
};

// Runs argv (argv[0] a path) with extra "NAME=VALUE" environment entries;
// kills it after the time limit.
RunResult runProgram(const std::vector<std::string>& argv, const std::vector<std::string>& env = {},
                     std::chrono::milliseconds limit = std::chrono::seconds(60));

// Path of a built program, e.g. program("sonde").
std::string program(const std::string& name);

}  // namespace testing_support
