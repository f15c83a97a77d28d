// docs/protocol.md must not lie: its field, command and error tables match
// the code, and each example decodes to the fields it shows and is exactly
// what the encoder writes for them.
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <span>
#include <sstream>
#include <string>
#include <vector>

#include "cli/escapes.hpp"
#include "mbus/codec.hpp"
#include "mbus/message.hpp"
#include "mbus/reserved.hpp"
#include "protocol/fields.hpp"
#include "support/hex.hpp"
#include "support/message_print.hpp"
#include "transport/unix/frame.hpp"
#include "transport/unix/unix_transport.hpp"

using mbus::FieldType;
using mbus::message;

namespace {

// Every field, from the runtime's table and the service's.
const std::map<std::string, uint32_t> kFields = [] {
  // Built once at static initialisation from both tables. emplace keeps the first entry for a
  // repeated name, so a name in both tables shrinks the map; the size check in
  // FieldTablesMatchTheCode catches that.
  std::map<std::string, uint32_t> all;
  using Table = std::span<const mbus::FieldDef>;
  for (Table table : {Table(mbus::kReservedFields), Table(kServiceFields)})
    for (const mbus::FieldDef& f : table) all.emplace(f.name, f.id);
  return all;
}();

// Every CMD_ row in the doc must name one of these, and each must appear.
const std::map<std::string, uint32_t> kCommands = {
    {"CMD_TCP_PROBE", CMD_TCP_PROBE},
    {"CMD_UDP_PROBE", CMD_UDP_PROBE},
    {"CMD_NETBIOS_LOOKUP", CMD_NETBIOS_LOOKUP},
    {"CMD_SEND_DATAGRAM", CMD_SEND_DATAGRAM},
};

struct ErrorCode {
  uint32_t code;
  std::string text;
};
// text is compared verbatim with the doc's backticked third column, placeholders such as <why>
// included.
const std::map<std::string, ErrorCode> kErrors = {
    {"ERR_TIMEOUT", {ERR_TIMEOUT, "timeout"}},
    {"ERR_UNKNOWN_COMMAND", {mbus::ERR_UNKNOWN_COMMAND, "unknown command"}},
    {"ERR_DENIED", {mbus::ERR_DENIED, "permission denied"}},
    {"ERR_BAD_MESSAGE", {mbus::ERR_BAD_MESSAGE, "bad message: <why>"}},
    {"ERR_SERVICE_STOPPING", {mbus::ERR_SERVICE_STOPPING, "service stopping"}},
    {"ERR_BUSY", {mbus::ERR_BUSY, "busy: <why>"}},
};

std::vector<std::string> docLines() {
  // EXPECT rather than ASSERT because this returns a value. A missing file gives no lines, and the
  // tests then fail on the rows they never see.
  std::ifstream in(SONDE_SOURCE_DIR "/docs/protocol.md");
  EXPECT_TRUE(in) << "docs/protocol.md missing";
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// Base 0 lets stoul read the tables' 0x-prefixed hex ids and decimal ones alike. It throws on text
// that is no number.
uint32_t number(const std::string& s) {
  return static_cast<uint32_t>(std::stoul(s, nullptr, 0));
}

class ProtocolDoc : public ::testing::Test {
 protected:
  // Runs once before the suite, so declaredFieldType also knows the service's fields. Without it,
  // those fields would fail the "has no declared type" assertion.
  static void SetUpTestSuite() { declareServiceFields(); }
  std::vector<std::string> lines = docLines();
};

TEST_F(ProtocolDoc, FieldTablesMatchTheCode) {
  // Only rows shaped "| id | `FLD_...` | type |" count; the types must be spelt as fieldTypeName
  // spells them.
  const std::regex row(
      R"(^\| (0x[0-9a-f]+|[0-9]+) \| `(FLD_\w+)` \| (u32|be32|ip6|bool|string) \|)");
  std::set<std::string> seen;
  for (const auto& line : lines) {
    std::smatch m;
    if (!std::regex_search(line, m, row)) continue;
    const std::string name = m[2];
    ASSERT_TRUE(kFields.count(name)) << "unknown field in the doc: " << name;
    EXPECT_TRUE(seen.insert(name).second) << name << " listed twice";
    EXPECT_EQ(number(m[1]), kFields.at(name)) << name;
    auto type = mbus::declaredFieldType(kFields.at(name));
    ASSERT_TRUE(type) << name << " has no declared type";
    EXPECT_EQ(m[3].str(), mbus::fieldTypeName(*type)) << name;
  }
  // The reverse direction: every field the code declares must have a row.
  for (const auto& [name, id] : kFields) EXPECT_TRUE(seen.count(name)) << name << " not in the doc";
  // Each name and each id once across the runtime's table and the service's.
  std::set<uint32_t> ids;
  for (const auto& [name, id] : kFields)
    EXPECT_TRUE(ids.insert(id).second) << name << " reuses an id";
  // Equal only if no name appears in both tables, since emplace would have merged it.
  EXPECT_EQ(kFields.size(), std::size(mbus::kReservedFields) + std::size(kServiceFields));
}

TEST_F(ProtocolDoc, CommandAndErrorTablesMatchTheCode) {
  // Command ids are decimal in the doc; error codes are hex.
  const std::regex cmdRow(R"(^\| ([0-9]+) \| `(CMD_\w+)` \|)");
  const std::regex errRow(R"(^\| (0x[0-9a-f]+) \| `(ERR_\w+)` \| `([^`]*)` \|)");
  std::set<std::string> seen;
  for (const auto& line : lines) {
    std::smatch m;
    if (std::regex_search(line, m, cmdRow)) {
      ASSERT_TRUE(kCommands.count(m[2])) << m[2];
      EXPECT_EQ(number(m[1]), kCommands.at(m[2]));
      seen.insert(m[2]);
    } else if (std::regex_search(line, m, errRow)) {
      ASSERT_TRUE(kErrors.count(m[2])) << m[2];
      EXPECT_EQ(number(m[1]), kErrors.at(m[2]).code) << m[2];
      EXPECT_EQ(m[3].str(), kErrors.at(m[2]).text) << m[2];
      seen.insert(m[2]);
    }
  }
  // Each name matched one of the two maps, so this total means every command and every error has a
  // row.
  EXPECT_EQ(seen.size(), kCommands.size() + kErrors.size());
}

TEST_F(ProtocolDoc, LimitsMatchTheCode) {
  std::string all;
  for (const auto& line : lines) all += line + "\n";
  // The line break after "at most" is part of the searched text, so rewrapping that sentence in
  // the doc fails the test.
  EXPECT_NE(all.find("may be at most\n1048576 (1 MiB)"), std::string::npos);
  EXPECT_EQ(mbus::kMaxMessage, 1048576u);
  EXPECT_NE(all.find("more than 8388608 bytes"), std::string::npos);
  EXPECT_EQ(transport::kMaxPendingOutput, 8388608u);
}

// "FLD_X=value ..." with C escapes in quoted strings.
std::vector<std::pair<std::string, std::string>> splitFields(const std::string& text) {
  std::vector<std::pair<std::string, std::string>> out;
  size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && text[i] == ' ') ++i;
    if (i == text.size()) break;
    const size_t eq = text.find('=', i);
    EXPECT_NE(eq, std::string::npos) << text;
    // A token without '=' fails the test and ends the split, since nothing after it can be paired.
    if (eq == std::string::npos) break;
    std::string name = text.substr(i, eq - i), value;
    i = eq + 1;
    if (i < text.size() && text[i] == '"') {
      value += text[i++];
      while (i < text.size() && text[i] != '"') {
        if (text[i] == '\\') value += text[i++];
        if (i < text.size()) value += text[i++];
      }
      if (i < text.size()) value += text[i++];
    } else {
      while (i < text.size() && text[i] != ' ') value += text[i++];
    }
    out.emplace_back(name, value);
  }
  return out;
}

// Strips the surrounding quotes, then decodes C escapes with the same decoder the command line
// uses.
std::string unescape(const std::string& quoted) {
  EXPECT_TRUE(quoted.size() >= 2 && quoted.front() == '"' && quoted.back() == '"') << quoted;
  std::string error;
  auto out = cli::decodeEscapes(quoted.substr(1, quoted.size() - 2), error);
  EXPECT_TRUE(out) << quoted << ": " << error;
  return out.value_or("");
}

message build(const std::string& text) {
  message m;
  for (const auto& [name, value] : splitFields(text)) {
    if (!kFields.count(name)) {
      ADD_FAILURE() << "unknown field " << name;
      continue;
    }
    const uint32_t id = kFields.at(name);
    // Dereferenced without a check; FieldTablesMatchTheCode asserts that every field in the doc
    // has a declared type.
    switch (*mbus::declaredFieldType(id)) {
      case FieldType::U32:
        m.insert<mbus::u32_id>(id, number(value));
        break;
      case FieldType::Be32: {
        in_addr a{};
        EXPECT_EQ(inet_pton(AF_INET, value.c_str(), &a), 1) << value;
        // inet_pton leaves s_addr in network byte order, and that is what the be32 field holds.
        m.insert<mbus::be32_id>(id, a.s_addr);
        break;
      }
      case FieldType::Bool:
        EXPECT_TRUE(value == "true" || value == "false") << value;
        m.insert<mbus::bool_id>(id, value == "true");
        break;
      case FieldType::String:
        m.insert<mbus::string_id>(id, unescape(value));
        break;
      case FieldType::Ip6: {
        in6_addr a{};
        EXPECT_EQ(inet_pton(AF_INET6, value.c_str(), &a), 1) << value;
        // An ip6 field holds the 16 raw address bytes.
        m.insert<mbus::ip6_id>(id, std::string_view(reinterpret_cast<const char*>(&a), 16));
        break;
      }
    }
  }
  return m;
}

struct Example {
  std::string fields, hex;
  int line;
};

// An example is a "message: " line, then an optional "hex:" line, then continuation lines of hex
// digits and spaces. Its line number is 1-based, for the trace.
std::vector<Example> examples(const std::vector<std::string>& lines) {
  std::vector<Example> out;
  for (size_t i = 0; i < lines.size(); ++i) {
    if (lines[i].rfind("message: ", 0) != 0) continue;
    // substr(9) drops the "message: " prefix.
    Example e{lines[i].substr(9), "", static_cast<int>(i + 1)};
    size_t j = i + 1;
    if (j < lines.size() && lines[j].rfind("hex:", 0) == 0) e.hex = lines[j++].substr(4);
    // Continuation lines: only hex digits and spaces.
    while (j < lines.size() && !lines[j].empty() &&
           lines[j].find_first_not_of(" 0123456789abcdef") == std::string::npos)
      e.hex += " " + lines[j++];
    out.push_back(e);
  }
  return out;
}

// Checks both directions: the hex decodes to the fields shown, and encoding those fields gives
// exactly the hex, byte order and field order included.
TEST_F(ProtocolDoc, EveryExampleDecodesToWhatItShowsAndIsWhatTheEncoderWrites) {
  const auto all = examples(lines);
  std::set<uint32_t> commands, statuses;
  for (const auto& e : all) {
    SCOPED_TRACE("docs/protocol.md line " + std::to_string(e.line));
    ASSERT_FALSE(e.hex.empty()) << "no hex: line";
    const std::string bytes = testing_support::fromHex(e.hex);
    message decoded;
    auto err =
        mbus::decodeMessage(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size(), decoded);
    ASSERT_FALSE(err) << *err;
    const message shown = build(e.fields);
    EXPECT_EQ(decoded, shown);
    std::string encoded;
    mbus::encodeMessage(shown, encoded);
    EXPECT_EQ(testing_support::toHex(encoded), testing_support::toHex(bytes));
    if (shown.has(mbus::FLD_CMD)) commands.insert(shown.get<mbus::u32_id>(mbus::FLD_CMD));
    if (shown.has(mbus::FLD_STATUS)) statuses.insert(shown.get<mbus::u32_id>(mbus::FLD_STATUS));
  }
  // One example per command and per reply kind at least.
  EXPECT_EQ(commands, (std::set<uint32_t>{1, 2, 3, 4}));
  // Requires at least one example for each of the status values 0, 1 and 2.
  EXPECT_EQ(statuses, (std::set<uint32_t>{0, 1, 2}));
}

// The fields that extend the service each appear in an example, so a reader
// sees their encoding, not only their row.
TEST_F(ProtocolDoc, ExtensionFieldsHaveExamples) {
  std::set<uint32_t> shown;
  for (const auto& e : examples(lines)) {
    const message m = build(e.fields);
    // Every field id appearing in any example counts as shown.
    for (const mbus::Field& f : m.fields()) shown.insert(f.id);
  }
  for (uint32_t id : {FLD_STEP, FLD_RECEIVED, FLD_REJECT1, FLD_MAC, FLD_NAMES, FLD_CONNECTED,
                      FLD_TLS, FLD_STARTTLS, FLD_SERVER_NAME, FLD_TLS_INSECURE, FLD_MIN_CERT_DAYS,
                      FLD_TLS_VERSION, FLD_TLS_CIPHER, FLD_CERT_NOT_AFTER, FLD_CERT_SUBJECT,
                      FLD_CERT_ISSUER, FLD_CERT_SAN, FLD_CERT_SHA256})
    EXPECT_TRUE(shown.count(id)) << "field " << id << " has no example";
}

TEST_F(ProtocolDoc, FrameLengthExampleMatches) {
  // "e.g. `00 00 00 19` for the 25 bytes of the command 3 example"
  for (const auto& e : examples(lines)) {
    const message m = build(e.fields);
    // Only the command 3 example is the one the doc's frame-length sentence refers to.
    if (m.get<mbus::u32_id>(mbus::FLD_CMD) != 3) continue;
    std::string frame;
    transport::appendFrame(m, frame);
    // appendFrame prefixes a 4-byte big-endian length: 0x19 is 25, the size of the message after
    // the prefix.
    EXPECT_EQ(testing_support::toHex(frame.substr(0, 4)), "00 00 00 19");
    EXPECT_EQ(frame.size() - 4, 25u);
  }
}

}  // namespace
