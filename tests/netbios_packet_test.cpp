#include "netbios/netbios_packet.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "mbus/diagnostics.hpp"
#include "support/cout_capture.hpp"

using testing_support::CoutCapture;

namespace {

std::vector<uint8_t> corpusFile(const std::string& name) {
  const std::string path =
      std::string(SONDE_SOURCE_DIR) + "/fuzz/corpus/netbios_packet_fuzz/" + name + ".bin";
  std::ifstream in(path, std::ios::binary);
  EXPECT_TRUE(in) << path;
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

struct Outcome {
  bool accepted;
  std::string lines;
  std::string name;
  std::string group;
  std::string nameTable;  // copied out: the views end with the buffer
  std::string unitId;
};

// Decodes bytes from a buffer of exactly their size, so that a read past the
// end is caught by the address sanitizer.
Outcome decode(const std::vector<uint8_t>& bytes) {
  std::vector<uint8_t> exact(bytes);
  exact.shrink_to_fit();
  NetbiosPacket p(exact.data(), static_cast<int32_t>(exact.size()));
  // Each case sees its own line, however many came before it: the lines a
  // sender can cause are rate-limited per kind.
  mbus::resetDiagLimits();
  CoutCapture out;
  const bool ok = p.parseStatusResponse();
  return {ok, out.text(), p.name, p.group, std::string(p.nameTable), std::string(p.unitId)};
}

struct Case {
  const char* file;
  bool accepted;
  const char* lines;
  std::string name;
  std::string group;
};

const Case kCases[] = {
    {"too_small_1", false, "NETBIOS: too small\n", "", ""},
    {"too_small_11", false, "NETBIOS: too small\n", "", ""},
    {"not_response", false, "NETBIOS: not a response\n", "", ""},
    {"opcode_5", false, "NETBIOS: not a name query\n", "", ""},
    {"rcode_3", false, "NETBIOS: error 3\n", "", ""},
    {"rcode_15", false, "NETBIOS: error 15\n", "", ""},
    {"question_count", false, "", "", ""},
    {"no_answer", false, "NETBIOS: no answer\n", "", ""},
    {"header_only", false, "", "", ""},
    {"short_45", false, "", "", ""},
    {"compressed_name", false, "NETBIOS: bad name\n", "", ""},
    {"bad_name", false, "NETBIOS: bad name\n", "", ""},
    {"short_55", false, "", "", ""},
    {"bad_type", false, "NETBIOS: bad type\n", "", ""},
    {"bad_class", false, "NETBIOS: bad class\n", "", ""},
    {"rdlength_0", false, "", "", ""},
    {"rdlength_beyond", false, "", "", ""},
    {"two_entries_rdlength_19", false, "", "", ""},
    {"count_255_rdlength_19", false, "", "", ""},
    {"oversized", false, "", "", ""},
    {"minimal", true, "", "", ""},
    {"two_names", true, "", "WKST1", "WGRP"},
    {"recursion_desired", true, "", "WKST1", "WGRP"},
    {"unique_only", true, "", "HOSTA", ""},
    {"empty_names_skipped", true, "", "LATER", "GRP"},
    {"suffix_03", true, "", std::string("FILES          \x03", 16), ""},
    {"with_mac", true, "", "WKST1", "WGRP"},
    {"mac_cut_short", true, "", "WKST1", "WGRP"},
};

class CorpusPacket : public ::testing::TestWithParam<Case> {};

TEST_P(CorpusPacket, DecodesAsExpected) {
  const Case& c = GetParam();
  const Outcome o = decode(corpusFile(c.file));
  EXPECT_EQ(o.accepted, c.accepted);
  EXPECT_EQ(o.lines, c.lines);
  if (c.accepted) {  // names of a refused packet are never used
    EXPECT_EQ(o.name, c.name);
    EXPECT_EQ(o.group, c.group);
  }
}

INSTANTIATE_TEST_SUITE_P(Rules, CorpusPacket, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.file); });

// An accepted answer also yields its whole name table, as sent, and the unit
// id that opens the statistics when RDLENGTH holds all 6 bytes of it.
TEST(NetbiosPacket, KeepsTheNameTableAndTheUnitId) {
  struct TableCase {
    const char* file;
    size_t entries;
    std::string unitId;
  } cases[] = {
      {"with_mac", 3, std::string("\x00\x1b\x21\xab\xcd\xef", 6)},
      {"mac_cut_short", 3, ""},
      {"two_names", 3, std::string(6, '\0')},
      {"minimal", 0, ""},
      {"unique_only", 2, std::string(6, '\0')},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    const auto bytes = corpusFile(c.file);
    const Outcome o = decode(bytes);
    ASSERT_TRUE(o.accepted);
    ASSERT_EQ(o.nameTable.size(), 18 * c.entries);
    EXPECT_EQ(o.nameTable, std::string(bytes.begin() + 57, bytes.begin() + 57 + 18 * c.entries));
    EXPECT_EQ(o.unitId, c.unitId);
  }
}

TEST(NetbiosPacket, SmallestAcceptedAnswerIs57Bytes) {
  const auto minimal = corpusFile("minimal");
  ASSERT_EQ(minimal.size(), 57u);
  EXPECT_TRUE(decode(minimal).accepted);
  EXPECT_FALSE(decode({minimal.begin(), minimal.end() - 1}).accepted);
}

// Every cut of a good answer short of its full length is rejected or dropped
// without reading past the cut; only the whole packet is accepted.
TEST(NetbiosPacket, EveryTruncationStaysInsideTheDatagram) {
  const auto full = corpusFile("two_names");
  for (size_t n = 0; n < full.size(); ++n) {
    const Outcome o = decode({full.begin(), full.begin() + static_cast<long>(n)});
    EXPECT_FALSE(o.accepted) << "length " << n;
    EXPECT_EQ(o.lines, n < 12 ? "NETBIOS: too small\n" : "") << "length " << n;
  }
  EXPECT_TRUE(decode(full).accepted);
}

TEST(NetbiosPacket, FlagBitsOtherThanROpcodeAndRcodeAreIgnored) {
  auto bytes = corpusFile("two_names");
  bytes[2] = 0x87;  // R, AA, TC, RD
  bytes[3] = 0xf0;  // RA and the reserved bits, RCODE 0
  EXPECT_TRUE(decode(bytes).accepted);
}

TEST(NetbiosPacket, CleanName) {
  struct NameCase {
    std::string raw;
    std::string clean;
  };
  const NameCase cases[] = {
      {std::string("WKST1          \0", 16), "WKST1"},
      {std::string("WKST1          \x20", 16), "WKST1"},
      {std::string("WKST1          \x03", 16), std::string("WKST1          \x03", 16)},
      // Zero bytes go first, then blanks, once each.
      {std::string("AB\0             ", 16), std::string("AB\0", 3)},
      {std::string("AB   \0\0\0\0\0\0\0\0\0\0\0", 16), "AB"},
      {std::string(16, '\0'), ""},
      {std::string(16, ' '), ""},
      {std::string("\x01\x02__MSBROWSE__\x02\x01", 16), ""},
      {std::string("X\x01             \0", 16), "X\x01"},
      {std::string("SIXTEEN-CHARS-AB", 16), "SIXTEEN-CHARS-AB"},
  };
  for (const auto& c : cases) {
    ASSERT_EQ(c.raw.size(), 16u);
    EXPECT_EQ(NetbiosPacket::cleanName(reinterpret_cast<const uint8_t*>(c.raw.data())), c.clean);
  }
}

TEST(NetbiosPacket, StatusQueryBytes) {
  const auto q = NetbiosPacket::statusQuery(0x1abcd);
  const std::string expected = std::string("\xab\xcd\0\0\0\x01\0\0\0\0\0\0", 12) +
                               std::string(" CKAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA\0", 34) +
                               std::string("\0\x21\0\x01", 4);
  EXPECT_EQ(std::string(q.begin(), q.end()), expected);
}

}  // namespace
