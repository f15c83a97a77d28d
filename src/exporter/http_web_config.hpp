#pragma once
// The HTTP road's web configuration (SONDE_WEB_CONFIG=FILE, YAML): TLS and
// basic auth with bcrypt-hashed passwords, checked through the system's
// crypt library on a thread of their own (PasswordCheck).
//
//   tls_server_config:
//     cert_file: /etc/sonde/cert.pem
//     key_file: /etc/sonde/key.pem
//   basic_auth_users:
//     alice: $2b$12$...
#include <cstdint>
#include <deque>
#include <map>
#include <string>
#include <unordered_map>
#include <unordered_set>

namespace exporter {

struct WebConfig {
  std::string certPem, keyPem;               // both empty: no TLS
  std::map<std::string, std::string> users;  // name -> bcrypt hash; empty: no auth
  bool tls() const { return !certPem.empty(); }
};

// False with one line in error: "<path>:<line>: <problem>".
bool loadWebConfig(const std::string& path, WebConfig& out, std::string& error);

// What basic auth knows between requests: the users' hashes, credentials
// verified before (so that a scraper's every request does not cost a bcrypt
// check), and failed logins per source address. The checks themselves run on
// PasswordCheck's thread; this runs on the loop and never calls crypt.
class BasicAuth {
 public:
  // Credentials remembered once verified, at most; the oldest go first.
  static constexpr size_t kRemembered = 64;
  // Checks an address may have failed or still waiting within the window;
  // then its logins get 429 until kBlockMs after the last of them failed.
  static constexpr uint32_t kFailuresAllowed = 5;
  static constexpr uint64_t kWindowMs = 60000;
  static constexpr uint64_t kBlockMs = 60000;

  explicit BasicAuth(std::map<std::string, std::string> users) : users_(std::move(users)) {}
  bool enabled() const { return !users_.empty(); }
  // The user's hash; null for a user nobody configured.
  const std::string* hashOf(const std::string& user) const;
  // The highest bcrypt cost among the users' hashes (0 with no users).
  unsigned cost() const;

  // True when user and password were verified before.
  bool remembered(const std::string& user, const std::string& password) const;
  void remember(const std::string& user, const std::string& password);

  // address (network order) may start a check at nowMs (a monotonic clock).
  bool mayTry(uint32_t address, uint64_t nowMs);
  // A check of address began, and ended (failed: the password was wrong or
  // the user unknown). True when this failure trips the limit for address.
  void began(uint32_t address, uint64_t nowMs);
  bool ended(uint32_t address, bool failed, uint64_t nowMs);
  // Addresses with failures or checks on record, for tests.
  size_t addressesKept() const { return sources_.size(); }

 private:
  struct Source {
    uint64_t windowStart = 0;
    uint64_t blockedUntil = 0;
    uint32_t failures = 0;  // within the window
    uint32_t checking = 0;  // checks not yet ended
  };
  Source& source(uint32_t address, uint64_t nowMs);

  std::map<std::string, std::string> users_;
  std::deque<std::string> verifiedOrder_;
  std::unordered_set<std::string> verified_;
  std::unordered_map<uint32_t, Source> sources_;
};

}  // namespace exporter
