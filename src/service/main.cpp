// sonded: the probe service. Joins the bus named by SONDE_BUS and runs until
// SIGINT or SIGTERM.
#include <malloc.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <iostream>

#include "exporter/http_server.hpp"
#include "mbus/diag_writer.hpp"
#include "service/environment.hpp"
#include "service/probe_looper.hpp"
#include "transport/url/bus_url.hpp"

#ifndef SONDE_VERSION
#define SONDE_VERSION "unknown"
#endif

namespace {

constexpr const char* kHelp =
    "sonded: the sonde network-probe service\n"
    "Usage: sonded [--help | --version]\n"
    "Joins the bus named by SONDE_BUS (default the unix socket $XDG_RUNTIME_DIR/sonde.sock)\n"
    "and carries out the commands sent to it until SIGINT or SIGTERM. See sonded(8).\n"
    "\n"
    "Environment:\n";

void printHelp() {
  fputs(kHelp, stdout);
  for (const EnvironmentVariable& v : environmentVariables())
    if (v.readers & kReadBySonded) printf("  %-22s%s\n", v.name, v.summary);
}

}  // namespace

int main(int argc, char** argv) {
  // Arguments are answered before anything else: a mistyped option must
  // never leave a daemon running.
  if (argc > 1) {
    if (argc == 2 && (!strcmp(argv[1], "--help") || !strcmp(argv[1], "-h"))) {
      printHelp();
      return 0;
    }
    if (argc == 2 && !strcmp(argv[1], "--version")) {
      puts("sonded " SONDE_VERSION);
      return 0;
    }
    fprintf(stderr, "sonded: unexpected argument '%s' (sonded takes only --help or --version)\n",
            argv[1]);
    return 2;
  }
  // A message of a few hundred thousand tiny fields takes about 16 MB while it
  // is decoded. Left to glibc's defaults, that memory goes back to the kernel
  // after each such message and is faulted in again, page by page, for the
  // next: most of what one costs the loop. Kept, it costs the loop a sixth.
  mallopt(M_MMAP_THRESHOLD, 32 << 20);
  mallopt(M_TRIM_THRESHOLD, 64 << 20);
  ProbeLooper looper;
  // A reader that stops reading must never stall the loop.
  mbus::DiagWriter output(looper, STDOUT_FILENO);
  prepareService(looper);
  std::string error;
  // Before the bus: its threads must start with SIGHUP blocked.
  auto http = exporter::startConfiguredHttp(looper, error);
  if (!error.empty()) {
    std::cerr << "sonded: " << error << std::endl;
    return 2;
  }
  // A reload (systemctl reload sends SIGHUP) with no module file to read
  // must not end the service.
  if (!http) signal(SIGHUP, SIG_IGN);
  if (!transport::joinConfiguredBus(looper, error)) {
    std::cerr << "sonded: " << error << std::endl;
    return 2;
  }
  looper.run();
  if (!looper.failure().empty()) std::cerr << "sonded: " << looper.failure() << std::endl;
  return looper.exitStatus();
}
