/*
 * Helpers the front ends apply to a TLS request: reading a trust file within kMaxCaPemBytes, and
 * filling in a default server name.
 */
#include "protocol/tls_request.hpp"

#include "protocol/fields.hpp"
#include "protocol/probe_script.hpp"
#include "support/read_file.hpp"

namespace protocol {

std::optional<std::string> readCaFile(const std::string& path, std::string& error) {
  std::string why;
  auto pem = support::readFile(path, kMaxCaPemBytes, why);
  if (!pem) {
    error = "cannot read '" + path + "': " + why;
    return std::nullopt;
  }
  // A file longer than the limit is refused here even when readFile returns it.
  if (pem->size() > kMaxCaPemBytes) {
    error = "'" + path + "' is larger than " + std::to_string(kMaxCaPemBytes) + " bytes";
    return std::nullopt;
  }
  return pem;
}

void addDefaultServerName(mbus::message& request, std::string_view hostName) {
  if (hostName.empty() || request.has(FLD_SERVER_NAME)) return;
  // Only a request that starts TLS, implicitly or by STARTTLS, gets a server name.
  if (!request.get<mbus::bool_id>(FLD_TLS) && !request.has(FLD_STARTTLS)) return;
  request.insert<mbus::string_id>(FLD_SERVER_NAME, std::string(hostName));
}

}  // namespace protocol
