/*
 * Reads the web configuration: loadWebConfig reads the file whole, parses it as YAML and hands
 * tls_server_config to readTls, which loads the named PEM files, and basic_auth_users to
 * readUsers; the first problem stops the walk and becomes one "path:line: text" error. BasicAuth
 * keeps, on the loop, the configured hashes, a bounded memory of verified credentials and
 * per-address records of failed and running checks; a caller asks mayTry, then calls began before
 * a check and ended after it.
 */
#include "exporter/http_web_config.hpp"

#include <yaml-cpp/yaml.h>

#include <cstring>
#include <memory>
#include <optional>

#include "support/read_file.hpp"

namespace exporter {

namespace {

// The limit on the configuration file and on each PEM file: 1 << 20, one MiB.
constexpr size_t kMaxPemBytes = 1 << 20;

struct Problem {
  int line;
  std::string text;
};

Problem at(const YAML::Node& node, std::string text) {
  // yaml-cpp counts lines from zero; the message counts them from one.
  return {node.Mark().line + 1, std::move(text)};
}

// The whole file, or why not.
bool readWhole(const std::string& path, std::string& out, std::string& why) {
  auto text = support::readFile(path, kMaxPemBytes, why);
  if (!text) return false;
  // Checked again here whatever readFile returned, so no text over kMaxPemBytes is ever kept.
  if (text->size() > kMaxPemBytes) {
    why = "larger than " + std::to_string(kMaxPemBytes) + " bytes";
    return false;
  }
  if (text->empty()) {
    why = "empty";
    return false;
  }
  out = std::move(*text);
  return true;
}

std::optional<Problem> readTls(const YAML::Node& node, WebConfig& out) {
  if (!node.IsMap()) return at(node, "tls_server_config must be a map of cert_file and key_file");
  for (const auto& kv : node) {
    const std::string key = kv.first.Scalar();
    std::string* pem = key == "cert_file"  ? &out.certPem
                       : key == "key_file" ? &out.keyPem
                                           : nullptr;
    if (!pem) return at(kv.first, "tls_server_config: unknown key '" + key + "'");
    if (!kv.second.IsScalar()) return at(kv.second, key + " must be a file name");
    std::string why;
    if (!readWhole(kv.second.Scalar(), *pem, why))
      return at(kv.second, key + ": cannot read " + kv.second.Scalar() + ": " + why);
  }
  // A map naming only one of the two files leaves the other PEM empty and fails here.
  if (out.certPem.empty() || out.keyPem.empty())
    return at(node, "tls_server_config needs both cert_file and key_file");
  return std::nullopt;
}

std::optional<Problem> readUsers(const YAML::Node& node, WebConfig& out) {
  if (!node.IsMap()) return at(node, "basic_auth_users must be a map of names to bcrypt hashes");
  for (const auto& kv : node) {
    const std::string name = kv.first.Scalar();
    if (name.empty() || name.find(':') != std::string::npos)
      return at(kv.first, "a user name must be non-empty and hold no ':'");
    const std::string hash = kv.second.IsScalar() ? kv.second.Scalar() : "";
    // bcrypt: $2a$, $2b$ or $2y$, a two-digit cost, 53 characters of salt and hash.
    if (hash.size() != 60 || hash[0] != '$' || hash[1] != '2' || hash[3] != '$')
      return at(kv.second, "the password of " + name + " must be a bcrypt hash ($2b$...)");
    out.users[name] = hash;
  }
  return std::nullopt;
}

}  // namespace

bool loadWebConfig(const std::string& path, WebConfig& out, std::string& error) {
  std::string text;
  std::string why;
  if (!readWhole(path, text, why)) {
    error = path + ": cannot read the web configuration: " + why;
    return false;
  }
  // Parsed into a fresh WebConfig so that out keeps its old contents on any failure.
  WebConfig parsed;
  std::optional<Problem> problem;
  try {
    const YAML::Node root = YAML::Load(text);
    if (!root.IsMap()) {
      problem = at(root, "the file must be a map");
    } else {
      for (const auto& kv : root) {
        const std::string key = kv.first.Scalar();
        if (key == "tls_server_config") {
          problem = readTls(kv.second, parsed);
        } else if (key == "basic_auth_users") {
          problem = readUsers(kv.second, parsed);
        } else {
          problem = at(kv.first, "unknown key '" + key + "'");
        }
        if (problem) break;
      }
    }
  } catch (const YAML::Exception& e) {
    problem = Problem{e.mark.is_null() ? 0 : e.mark.line + 1, e.msg};
  }
  if (problem) {
    error = path + ":" + std::to_string(problem->line) + ": " + problem->text;
    return false;
  }
  out = std::move(parsed);
  return true;
}

const std::string* BasicAuth::hashOf(const std::string& user) const {
  auto it = users_.find(user);
  return it == users_.end() ? nullptr : &it->second;
}

unsigned BasicAuth::cost() const {
  unsigned most = 0;
  // "$2b$12$...": the cost is the two digits after the prefix.
  for (const auto& [user, hash] : users_) {
    // Each hash is one readUsers accepted; a value over 31 is passed over, so "$2b$12$..." and
    // "$2b$10$..." give 12.
    const unsigned c = unsigned(hash[4] - '0') * 10 + unsigned(hash[5] - '0');
    if (c > most && c <= 31) most = c;
  }
  return most;
}

namespace {
std::string credentialKey(const std::string& user, const std::string& password) {
  // The NUL between them keeps user "a" with password "bc" apart from user "ab" with password "c".
  return user + '\0' + password;
}
}  // namespace

bool BasicAuth::remembered(const std::string& user, const std::string& password) const {
  return verified_.count(credentialKey(user, password)) != 0;
}

void BasicAuth::remember(const std::string& user, const std::string& password) {
  std::string key = credentialKey(user, password);
  // A key already remembered is not queued again, so verifiedOrder_ holds each key once and the
  // eviction below keeps both containers in step.
  if (verified_.count(key)) return;
  if (verifiedOrder_.size() >= kRemembered) {
    verified_.erase(verifiedOrder_.front());
    verifiedOrder_.pop_front();
  }
  verified_.insert(key);
  verifiedOrder_.push_back(std::move(key));
}

BasicAuth::Source& BasicAuth::source(uint32_t address, uint64_t nowMs) {
  // Records of quiet addresses go once the map grows: a failure takes a
  // check of the thread, so they come a few a second at most.
  if (sources_.size() >= 1024) {
    for (auto it = sources_.begin(); it != sources_.end();) {
      const Source& s = it->second;
      const bool quiet =
          s.checking == 0 && nowMs >= s.blockedUntil && nowMs - s.windowStart >= kWindowMs;
      it = quiet ? sources_.erase(it) : std::next(it);
    }
  }
  Source& s = sources_[address];
  // The window restarts only while no check of the address is running, so the failures of checks
  // begun in a window still count against it.
  if (s.checking == 0 && nowMs - s.windowStart >= kWindowMs) {
    s.windowStart = nowMs;
    s.failures = 0;
  }
  return s;
}

bool BasicAuth::mayTry(uint32_t address, uint64_t nowMs) {
  Source& s = source(address, nowMs);
  // Running checks count as failures in advance: with 3 failures and 2 checks running, 3 + 2
  // reaches kFailuresAllowed (5) and the try is refused.
  return nowMs >= s.blockedUntil && s.failures + s.checking < kFailuresAllowed;
}

void BasicAuth::began(uint32_t address, uint64_t nowMs) {
  ++source(address, nowMs).checking;
}

bool BasicAuth::ended(uint32_t address, bool failed, uint64_t nowMs) {
  Source& s = source(address, nowMs);
  // An ended without a matching began leaves checking at 0.
  if (s.checking) --s.checking;
  if (!failed) return false;
  ++s.failures;
  if (s.failures < kFailuresAllowed) return false;
  // Every failure at or past the limit extends the block to kBlockMs from now, but only the one
  // that starts a block returns true: a fifth failure at 1000 ms blocks until 61000 and returns
  // true; a sixth at 2000 ms moves the end to 62000 and returns false.
  const bool tripped = nowMs >= s.blockedUntil;
  s.blockedUntil = nowMs + kBlockMs;
  return tripped;
}

}  // namespace exporter
