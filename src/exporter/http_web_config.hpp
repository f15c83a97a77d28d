#pragma once
// The HTTP road's web configuration (SONDE_WEB_CONFIG=FILE, YAML): TLS and
// basic auth with bcrypt-hashed passwords, checked through the system's
// crypt library.
//
//   tls_server_config:
//     cert_file: /etc/sonde/cert.pem
//     key_file: /etc/sonde/key.pem
//   basic_auth_users:
//     alice: $2b$12$...
#include <cstdint>
#include <map>
#include <string>
#include <unordered_set>

namespace exporter {

struct WebConfig {
  std::string certPem, keyPem;               // both empty: no TLS
  std::map<std::string, std::string> users;  // name -> bcrypt hash; empty: no auth
  bool tls() const { return !certPem.empty(); }
};

// False with one line in error: "<path>:<line>: <problem>".
bool loadWebConfig(const std::string& path, WebConfig& out, std::string& error);

// Checks basic-auth credentials against the users' hashes. A bcrypt check
// costs milliseconds of the loop, so credentials once verified are
// remembered, and checks of others are limited to a few a second.
class BasicAuth {
 public:
  static constexpr uint32_t kChecksPerSecond = 10;
  static constexpr size_t kRemembered = 64;

  explicit BasicAuth(std::map<std::string, std::string> users) : users_(std::move(users)) {}
  bool enabled() const { return !users_.empty(); }

  enum class Verdict { Allowed, Denied, TooMany };
  // nowMs: a monotonic clock, for the check budget.
  Verdict check(const std::string& user, const std::string& password, uint64_t nowMs);

 private:
  std::map<std::string, std::string> users_;
  std::unordered_set<std::string> verified_;
  uint64_t second_ = 0;
  uint32_t checks_ = 0;
};

}  // namespace exporter
