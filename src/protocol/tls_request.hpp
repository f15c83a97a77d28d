#pragma once
// What the front ends add to a TLS script beyond its own rules: the trust
// list read from a file, and the server name a target was written with.
#include <optional>
#include <string>
#include <string_view>

#include "mbus/message.hpp"

namespace protocol {

// The text of the trust file at path, for TlsScript::caPem: read whole, at
// most kMaxCaPemBytes (the script's check parses it). nullopt with error
// "cannot read 'PATH': <strerror>" or "'PATH' is larger than N bytes".
std::optional<std::string> readCaFile(const std::string& path, std::string& error);

// The SNI of a TLS request whose script names none: the host name its
// target was written with (nothing for an address). Leaves a request that
// is not TLS, or names its server already, as it is.
void addDefaultServerName(mbus::message& request, std::string_view hostName);

}  // namespace protocol
