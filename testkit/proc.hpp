#pragma once
// What /proc shows of a process a test or benchmark started.
#include <sys/types.h>

#include <cstdint>

namespace testkit {

// The local port of the one UDP socket process pid holds (sonded's NetBIOS
// resolver socket, an ephemeral port); 0 when none is found.
uint16_t udpPortOf(pid_t pid);

}  // namespace testkit
