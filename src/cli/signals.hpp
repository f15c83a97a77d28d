#pragma once
// Ctrl-C ends a sweep well (the summary of what finished, exit 130) instead
// of killing it; a closed standard output shows as EPIPE, not as SIGPIPE.
namespace cli {

// Installs the SIGINT handler and ignores SIGPIPE.
void catchInterrupt();
// True once SIGINT has arrived.
bool interrupted();

}  // namespace cli
