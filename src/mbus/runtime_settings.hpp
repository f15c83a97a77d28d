#pragma once
// Settings the runtime reads from its environment when the Looper joins the
// bus and hands to the service (Looper::applySettings). The service's own
// classes never read the environment.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace mbus {

struct RuntimeSettings {
  // SONDE_RECEIVE_BUDGET: bytes all probes together may keep for matching;
  // unset: the service's default.
  std::optional<uint64_t> receiveBudget;
  // The instance's name: what it is addressed by on NATS and what its
  // replies say answered them.
  std::string instanceName;
};

// SONDE_NAME, else the host name.
std::string configuredInstanceName();

// A byte count: digits, optionally followed by K, M or G (powers of 1024,
// "KiB", "MiB", "GiB" spelled out also accepted). At least 1, at most 1 TiB.
// nullopt with a one-line reason in error.
std::optional<uint64_t> parseByteCount(std::string_view text, std::string& error);

// Reads the settings from the environment; false with a one-line reason,
// naming the variable, in error.
bool readRuntimeSettings(RuntimeSettings& settings, std::string& error);

}  // namespace mbus
