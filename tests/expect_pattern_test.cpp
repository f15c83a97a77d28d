#include "probe/expect_pattern.hpp"

#include <gtest/gtest.h>
#include <re2/re2.h>

#include <string>

using namespace std::string_literals;

namespace {

struct MatchCase {
  std::string pattern;
  std::string text;
  bool matches;
};

class ExpectPatternMatch : public ::testing::TestWithParam<MatchCase> {};

TEST_P(ExpectPatternMatch, SearchesTheWholeByteRange) {
  const MatchCase& c = GetParam();
  ExpectPattern p(c.pattern);
  ASSERT_TRUE(p.compiled());
  EXPECT_EQ(p.matches(c.text), c.matches);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ExpectPatternMatch,
    ::testing::Values(
        // Found anywhere in the text, not only at its start.
        MatchCase{"\\+PONG", "junk+PONG\r\n", true}, MatchCase{"^PONG", "+PONG", false},
        MatchCase{"PONG$", "+PONG\r\n", false}, MatchCase{"(?m)PONG\r$", "+PONG\r\nx", true},
        // A zero byte in the pattern is part of it, not its end.
        MatchCase{"a\0b"s, "xa\0by"s, true}, MatchCase{"a\0b"s, "a"s, false},
        MatchCase{"a\0b"s, "ab"s, false}, MatchCase{"x\\x00y", "x\0y"s, true},
        // Zero bytes in the text do not cut it short.
        MatchCase{"tail", "\0\0tail"s, true},
        // Latin-1: every byte is one character, whether or not it is UTF-8.
        MatchCase{"^.$", "\xe9", true}, MatchCase{"\xff\xfe", "a\xff\xfe", true},
        MatchCase{"\\xff", "\xff", true}, MatchCase{"^..$", "\xc3\xa9", true},
        // The empty text.
        MatchCase{"x*", "", true}, MatchCase{"a", "", false}));

TEST(ExpectPattern, BadPatternNeverMatchesAndNamesTheEngineError) {
  ExpectPattern p("(abc");
  EXPECT_FALSE(p.compiled());
  EXPECT_FALSE(p.matches("(abc"));
  RE2 direct("(abc");
  EXPECT_EQ(p.badPatternText(), "bad pattern: " + direct.error());
  EXPECT_EQ(p.badPatternText(), "bad pattern: missing ): (abc");
}

TEST(ExpectPattern, EmptyFieldGivesNoPattern) {
  EXPECT_FALSE(patternFromField(""));
  EXPECT_TRUE(patternFromField("x"));
}

TEST(ExpectPattern, EqualPatternsShareOneCompiledProgram) {
  const size_t before = support::reCachedPrograms();
  {
    ExpectPattern a("shared-\\d+"), b("shared-\\d+"), c("other");
    EXPECT_EQ(support::reCachedPrograms(), before + 2);
    EXPECT_TRUE(b.matches("shared-42"));
    EXPECT_FALSE(c.matches("shared-42"));
  }
  EXPECT_EQ(support::reCachedPrograms(), before);
  // Differing only after a zero byte: two programs.
  ExpectPattern d("z\0a"s), e("z\0b"s);
  EXPECT_EQ(support::reCachedPrograms(), before + 2);
  EXPECT_TRUE(d.matches("z\0a"s));
  EXPECT_FALSE(e.matches("z\0a"s));
}

// Replies of line protocols come in lines: ^ and $ also match where a line
// begins and ends (after and before a \n), so a pattern can name the last
// line of a multi-line reply. \A and \z still mean the whole text, and a
// pattern may turn the mode off with (?-m).
INSTANTIATE_TEST_SUITE_P(
    MultiLine, ExpectPatternMatch,
    ::testing::Values(MatchCase{"^250 ", "250-first\r\n250 OK\r\n", true},
                      MatchCase{"^250 ", "250-first\r\n250-second\r\n", false},
                      MatchCase{"^OK$", "a\nOK\nb", true},
                      MatchCase{"^second", "first\nsecond", true},
                      MatchCase{"first$", "first\nsecond", true},
                      // $ stands before the \n, so a CRLF line ends in \r$.
                      MatchCase{"^OK$", "a\r\nOK\r\nb", false},
                      MatchCase{"^OK\r$", "a\r\nOK\r\nb", true},
                      // Inside a line, ^ and $ still need a boundary.
                      MatchCase{"^K", "a\nOK\n", false}, MatchCase{"O$", "a\nOK\n", false},
                      MatchCase{"\\AOK", "x\nOK", false}, MatchCase{"x\\z", "x\ny", false},
                      MatchCase{"(?-m)^OK", "x\nOK", false}, MatchCase{"(?-m)^x", "x\nOK", true}));

// A pattern that makes a backtracking engine take exponential time finishes
// at once over a megabyte: matching is linear in the text.
TEST(ExpectPattern, NestedRepetitionStaysLinear) {
  ExpectPattern p("(a*)*b");
  const std::string text(kMaxReceived, 'a');
  EXPECT_FALSE(p.matches(text));
  EXPECT_TRUE(p.matches(text + "b"));
}

}  // namespace
