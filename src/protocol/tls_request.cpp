#include "protocol/tls_request.hpp"

#include <cerrno>
#include <cstring>
#include <fstream>

#include "protocol/fields.hpp"
#include "protocol/probe_script.hpp"

namespace protocol {

std::optional<std::string> readCaFile(const std::string& path, std::string& error) {
  errno = 0;
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    error = errno ? strerror(errno) : "cannot be read";
    return std::nullopt;
  }
  std::string pem(kMaxCaPemBytes + 1, '\0');
  in.read(pem.data(), static_cast<std::streamsize>(pem.size()));
  if (in.bad()) {
    // A folder opens, and fails at the first read.
    error = errno ? strerror(errno) : "cannot be read";
    return std::nullopt;
  }
  pem.resize(static_cast<size_t>(in.gcount()));
  if (pem.size() > kMaxCaPemBytes) {
    error = "larger than " + std::to_string(kMaxCaPemBytes) + " bytes";
    return std::nullopt;
  }
  return pem;
}

void addDefaultServerName(mbus::message& request, std::string_view hostName) {
  if (hostName.empty() || request.has(FLD_SERVER_NAME)) return;
  if (!request.get<mbus::bool_id>(FLD_TLS) && !request.has(FLD_STARTTLS)) return;
  request.insert<mbus::string_id>(FLD_SERVER_NAME, std::string(hostName));
}

}  // namespace protocol
