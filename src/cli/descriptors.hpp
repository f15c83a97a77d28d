#pragma once
// Commands in flight in this process hold descriptors (a TCP or UDP probe
// one socket each): the concurrency asked for must fit the process's limit,
// or probes would fail with "Too many open files" that no target caused.
#include <cstdint>
#include <string>

#include "cli/reply_format.hpp"

namespace cli {

// Raises the soft limit on open descriptors to the hard one (as far as the
// system lets); returns the soft limit then in force.
uint64_t raiseDescriptorLimit();

// Descriptors a command holds in this process while in flight.
unsigned descriptorsPerCommand(Command command);

// The concurrency that fits a limit of `limit` descriptors with `open`
// already open: what is left after a margin for the loop, the name
// resolver and the rest, at least 1. The requested one when it fits.
unsigned fittingConcurrency(unsigned requested, unsigned perCommand, uint64_t limit, uint64_t open);

// Descriptors open in this process now.
uint64_t openDescriptors();

}  // namespace cli
