#pragma once
// The host names of a target list, turned into addresses before the sweep.
#include <functional>

#include "cli/targets.hpp"
#include "mbus/thin_runner.hpp"
#include "net/name_resolver.hpp"

namespace cli {

// Resolves every name of the list, at most maxInFlight at a time, running
// the loop until all have answered or stop() says to give up. A name that
// does not resolve keeps "cannot resolve NAME: <reason>" as its error.
void resolveTargetNames(mbus::ThinRunner& loop, TargetList& targets, net::Family family,
                        const std::function<bool()>& stop, size_t maxInFlight = 512);

}  // namespace cli
