/*
 * Describes the environment variables the two programs read. Each entry has a bit mask telling
 * which program reads it, and a one-line text. environmentVariables returns the whole table as a
 * read-only span.
 */
#include "service/environment.hpp"

namespace {

// A variable read by both programs carries both bits.
constexpr unsigned kBoth = kReadBySonded | kReadBySonde;

const EnvironmentVariable kVariables[] = {
    {"SONDE_BUS", kBoth, "the bus: unix:/path or nats://host:port"},
    {"XDG_RUNTIME_DIR", kReadBySonded,
     "holds the default socket, sonde.sock (unset: /tmp/sonde-$UID.sock)"},
    {"SONDE_NAME", kReadBySonded,
     "the instance's name, on NATS and in its replies (default: the host name)"},
    {"SONDE_ALLOW_GROUP", kReadBySonded, "a group whose members may use the unix socket"},
    {"SONDE_NATS_CREDS", kBoth, "a NATS credentials file (JWT and seed)"},
    {"SONDE_NATS_CA", kBoth, "a CA file (PEM) for the NATS server's certificate"},
    {"SONDE_NATS_INBOX", kReadBySonde, "the prefix of the client's NATS reply subjects"},
    {"SONDE_RECEIVE_BUDGET", kBoth, "bytes all probes together may keep for matching"},
    {"SONDE_HTTP", kReadBySonded, "ADDR:PORT (or PORT) to serve /probe, /metrics and / on"},
    {"SONDE_MODULES", kReadBySonded, "the probe module file (YAML), read again on SIGHUP"},
    {"SONDE_WEB_CONFIG", kReadBySonded, "TLS and basic auth for HTTP (YAML)"},
};

}  // namespace

std::span<const EnvironmentVariable> environmentVariables() {
  return kVariables;
}
