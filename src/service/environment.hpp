#pragma once
// Every environment variable the programs read, written down once: sonded
// --help lists them from here, and a test holds the code and the man pages
// to this list (a variable read anywhere is in it; each is in its pages).
#include <span>

enum EnvironmentReader : unsigned {
  kReadBySonded = 1,
  kReadBySonde = 2,  // the client, some of them for the service it runs in-process
};

struct EnvironmentVariable {
  const char* name;
  unsigned readers;     // EnvironmentReader bits
  const char* summary;  // one line of sonded --help
};

std::span<const EnvironmentVariable> environmentVariables();
