#include "support/pattern_engine.hpp"

#include <re2/re2.h>

#include <string_view>
#include <unordered_map>

namespace support {

namespace {

RE2::Options engineOptions() {
  RE2::Options o;
  o.set_encoding(RE2::Options::EncodingLatin1);
  // A bad pattern is reported through reError, not written to stderr.
  o.set_log_errors(false);
  return o;
}

// Live compiled programs by pattern text. The service runs on one thread, so
// the table needs no lock. Keys view the text kept in each program.
std::unordered_map<std::string_view, CompiledPattern*>& table() {
  static auto* t = new std::unordered_map<std::string_view, CompiledPattern*>;
  return *t;
}

}  // namespace

// Line protocols answer in lines, so ^ and $ also match at line boundaries.
// RE2 has no option for that outside its POSIX syntax (which would lose
// Perl's flags, non-greedy repeats and \pN), so the pattern opens with
// (?m); a pattern's own (?-m) still turns it off.
constexpr std::string_view kMultiLine = "(?m)";

class CompiledPattern : public RefCounted {
 public:
  explicit CompiledPattern(std::string text)
      : text_(std::move(text)), re_(std::string(kMultiLine) + text_, engineOptions()) {
    table().emplace(text_, this);
    // The engine's text names the pattern as written, without the prefix.
    if (!re_.ok()) {
      error_ = RE2(re2::StringPiece(text_.data(), text_.size()), engineOptions()).error();
      if (error_.empty()) error_ = re_.error();
    }
  }
  ~CompiledPattern() override { table().erase(text_); }

  const RE2& re() const { return re_; }
  const std::string& error() const { return error_; }

 private:
  const std::string text_;
  const RE2 re_;
  std::string error_;
};

ReProgram::ReProgram() = default;
ReProgram::~ReProgram() = default;

int reMake(ReProgram& prog, const char* begin, const char* end, int, int) {
  const std::string_view text(begin, end - begin);
  auto& t = table();
  auto it = t.find(text);
  prog.compiled =
      Ref<CompiledPattern>(it != t.end() ? it->second : new CompiledPattern(std::string(text)));
  return prog.compiled->re().ok() ? 0 : -1;
}

namespace {
size_t scannedBytes = 0;
}  // namespace

int reMatchChar(const ReProgram& prog, const char* begin, const char* end) {
  if (!prog.compiled || !prog.compiled->re().ok()) return 0;
  scannedBytes += static_cast<size_t>(end - begin);
  const re2::StringPiece text(begin, end - begin);
  return RE2::PartialMatch(text, prog.compiled->re()) ? 1 : 0;
}

const std::string& reError(const ReProgram& prog) {
  static const std::string none;
  if (!prog.compiled || prog.compiled->re().ok()) return none;
  return prog.compiled->error();
}

size_t reCachedPrograms() {
  return table().size();
}

size_t reScannedBytes() {
  return scannedBytes;
}

}  // namespace support
