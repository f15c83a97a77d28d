#include "exporter/http_web_config.hpp"

#include <crypt.h>
#include <yaml-cpp/yaml.h>

#include <cstring>
#include <fstream>
#include <memory>
#include <optional>

namespace exporter {

namespace {

constexpr size_t kMaxPemBytes = 1 << 20;

struct Problem {
  int line;
  std::string text;
};

Problem at(const YAML::Node& node, std::string text) {
  return {node.Mark().line + 1, std::move(text)};
}

bool readWhole(const std::string& path, std::string& out) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  out.assign(kMaxPemBytes + 1, '\0');
  in.read(out.data(), static_cast<std::streamsize>(out.size()));
  out.resize(static_cast<size_t>(in.gcount()));
  return out.size() <= kMaxPemBytes && !out.empty();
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
    if (!readWhole(kv.second.Scalar(), *pem))
      return at(kv.second, key + ": cannot read " + kv.second.Scalar());
  }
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
  if (!readWhole(path, text)) {
    error = path + ": cannot read the web configuration";
    return false;
  }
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

BasicAuth::Verdict BasicAuth::check(const std::string& user, const std::string& password,
                                    uint64_t nowMs) {
  auto it = users_.find(user);
  if (it == users_.end()) return Verdict::Denied;
  const std::string key = user + '\0' + password;
  if (verified_.count(key)) return Verdict::Allowed;
  if (nowMs / 1000 != second_) {
    second_ = nowMs / 1000;
    checks_ = 0;
  }
  if (++checks_ > kChecksPerSecond) return Verdict::TooMany;
  // crypt_data is large; one for the whole process (one thread).
  static auto* data = new crypt_data;
  memset(data, 0, sizeof *data);
  const char* hash = crypt_r(password.c_str(), it->second.c_str(), data);
  if (!hash || it->second != hash) return Verdict::Denied;
  if (verified_.size() >= kRemembered) verified_.clear();
  verified_.insert(key);
  return Verdict::Allowed;
}

}  // namespace exporter
