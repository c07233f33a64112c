/*
 * Table-driven tests for the text helpers: escaping by quote, displayText and displayLines, number
 * formatting and parsing, and whitespace trimming. Each row runs under SCOPED_TRACE, so a failure
 * names its case. On libstdc++ builds, one randomized test also compares the formatters with
 * std::to_chars and parseDouble with std::from_chars. It uses 200000 random bit patterns and
 * 200000 random short texts.
 */
#include "text.hpp"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <string>

#if defined(__GLIBCXX__)
#include <charconv>
#endif

namespace vaultmere {
namespace {

// Expected values are raw strings, so R"(\n)" is a backslash and an n, while the input holds a
// real newline.
TEST(TextQuote, Escapes) {
  struct Case {
    const char* name;
    std::string input;
    std::string expected;
  };
  const Case cases[] = {
      {"plain", "/Users/me/Saves", R"("/Users/me/Saves")"},
      {"empty", "", R"("")"},
      {"quote and backslash", "a\"b\\c", R"("a\"b\\c")"},
      {"named controls", "\a\b\f\n\r\t\v", R"("\a\b\f\n\r\t\v")"},
      {"other controls", std::string("\x00\x1b\x7f", 3), R"("\x00\x1b\x7f")"},
      {"non-ASCII kept", "H\xC3\xA9ros \xE2\x82\xAC", "\"H\xC3\xA9ros \xE2\x82\xAC\""},
      {"invalid UTF-8", "a\xFF", R"("a\xff")"},
      {"C1 control", "\xC2\x85", R"("\u0085")"},
      // Characters that are not seen but change how a name reads.
      {"right-to-left override", "Hero\u202Es2d.exe", R"("Hero\u202es2d.exe")"},
      {"bidi isolates and marks", "\u2066a\u2069\u200F\u061C", R"("\u2066a\u2069\u200f\u061c")"},
      {"line and paragraph separators", "a\u2028b\u2029", R"("a\u2028b\u2029")"},
      {"zero-width and invisible", "\u200Ba\u2060\uFEFF\u00AD\u3164",
       R"("\u200ba\u2060\ufeff\u00ad\u3164")"},
      {"tag characters", "\U000E0041", R"("\U000e0041")"},
      {"visible neighbours kept", "\u2027\u2030\u00A0\u2013", "\"\u2027\u2030\u00A0\u2013\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(quote(c.input), c.expected);
  }
}

TEST(TextDisplay, EscapesWhatIsNotSeenAndKeepsMessageLines) {
  // The same escapes as `quote`, without the quotes, cut at whole characters.
  EXPECT_EQ(displayText("a\"b\u202E\n"), "a\"b\\u202e\\n");
  EXPECT_EQ(displayText("abc\u202Edef", 4), "abc\u2026");
  EXPECT_EQ(displayText("abc\u202Edef", 9), "abc\\u202e\u2026");
  // A dialog's message keeps its own line breaks; each line is escaped.
  EXPECT_EQ(displayLines("Pull Hero\u202Egpj.d2s?\n\nSure\r\x1b"),
            "Pull Hero\\u202egpj.d2s?\n\nSure\\r\\x1b");
  EXPECT_EQ(displayLines(""), "");
}

// formatG matches %g with six significant digits, so 1e6 switches to an exponent while 0.0001 does
// not. formatFixed1 rounds exact binary ties to even: 1.25 gives 1.2 and -3.75 gives -3.8.
TEST(TextNumbers, Formats) {
  struct Case {
    double input;
    const char* g;
    const char* fixed1;
  };
  const Case cases[] = {
      {2, "2", "2.0"},
      {0.5, "0.5", "0.5"},
      {60, "60", "60.0"},
      {0.1, "0.1", "0.1"},
      {1.25, "1.25", "1.2"},
      {-3.75, "-3.75", "-3.8"},
      {123456, "123456", "123456.0"},
      {1e6, "1e+06", "1000000.0"},
      {1e-5, "1e-05", "0.0"},
      {0.0001, "0.0001", "0.0"},
      {0, "0", "0.0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.g);
    EXPECT_EQ(formatG(c.input), c.g);
    EXPECT_EQ(formatFixed1(c.input), c.fixed1);
  }
}

// Output is the shortest digits that round-trip, and negative zero keeps its sign. The 5e-324
// fixed form is "0.", 323 zeros and a 5, while the largest double is 17 digits plus 292 zeros.
TEST(TextNumbers, ShortestLayouts) {
  struct Case {
    double input;
    std::string scientific;
    std::string fixed;
  };
  const Case cases[] = {
      {0, "0e+00", "0"},
      {-0.0, "-0e+00", "-0"},
      {1e-7, "1e-07", "0.0000001"},
      {-2.5e20, "-2.5e+20", "-250000000000000000000"},
      {123.456, "1.23456e+02", "123.456"},
      {1e100, "1e+100", "1" + std::string(100, '0')},
      {5e-324, "5e-324", "0." + std::string(323, '0') + "5"},
      {std::numeric_limits<double>::max(), "1.7976931348623157e+308",
       "17976931348623157" + std::string(292, '0')},
      // Above 2^53 the shortest digits are padded with zeros, as Go pads
      // them, rather than the exact value 1152921504606846976.
      {0x1p60, "1.152921504606847e+18", "1152921504606847000"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.scientific);
    EXPECT_EQ(formatShortest(c.input, NumberLayout::scientific), c.scientific);
    EXPECT_EQ(formatShortest(c.input, NumberLayout::fixed), c.fixed);
  }
}

// Only the whole text is accepted, with at most a leading minus, so a plus sign, spaces, hex and
// underscores are refused. Overflow and underflow both give result_out_of_range, while "0e999" is
// an exact zero.
TEST(TextNumbers, Parses) {
  struct Case {
    const char* input;
    double value;  // NaN for "not a number"
    std::errc error;
  };
  constexpr double kInf = std::numeric_limits<double>::infinity();
  const Case cases[] = {
      {"1", 1, {}},
      {"-0.5", -0.5, {}},
      {".5", 0.5, {}},
      {"5.", 5, {}},
      {"1e3", 1000, {}},
      {"2.5E-3", 0.0025, {}},
      {"4.9e-324", 5e-324, {}},
      {"INF", kInf, {}},
      {"-infinity", -kInf, {}},
      {"nan", std::nan(""), {}},
      {"1e999", 0, std::errc::result_out_of_range},
      {"-1e999", 0, std::errc::result_out_of_range},
      {"1e-999", 0, std::errc::result_out_of_range},
      {"0e999", 0, {}},
      {"", 0, std::errc::invalid_argument},
      {"+1", 0, std::errc::invalid_argument},
      {" 1", 0, std::errc::invalid_argument},
      {"1 ", 0, std::errc::invalid_argument},
      {"1e", 0, std::errc::invalid_argument},
      {"0x10", 0, std::errc::invalid_argument},
      {"1_000", 0, std::errc::invalid_argument},
      {"--1", 0, std::errc::invalid_argument},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    const auto parsed = parseDouble(c.input);
    if (c.error != std::errc()) {
      ASSERT_FALSE(parsed);
      EXPECT_EQ(parsed.error(), c.error);
    } else if (std::isnan(c.value)) {
      ASSERT_TRUE(parsed);
      EXPECT_TRUE(std::isnan(*parsed));
    } else {
      ASSERT_TRUE(parsed);
      EXPECT_EQ(*parsed, c.value);
    }
  }
}

#if defined(__GLIBCXX__)
// libstdc++'s floating-point std::to_chars and std::from_chars, which the
// agent used before, are the reference for the texts and the parsing: the
// Mac's library lacks them below macOS 13.4. Random bit patterns reach every
// exponent; random short texts reach the parser's corners.
TEST(TextNumbers, MatchesTheStandardLibrary) {
  // The fixed seed makes any failure reproducible, and the streamed i names the failing iteration.
  std::mt19937_64 rng(20261216);
  for (int i = 0; i < 200000; ++i) {
    const double d = std::bit_cast<double>(rng());
    // Infinities and NaNs are skipped.
    if (!std::isfinite(d)) continue;
    // 400 bytes hold the longest fixed output: the sign plus "0.", 323 zeros and a 5 come to 327
    // characters.
    char buf[400];
    auto sci = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
    ASSERT_EQ(formatShortest(d, NumberLayout::scientific), std::string(buf, sci.ptr)) << i;
    // Above 2^53 the standard writes the exact value where Go pads digits.
    if (std::fabs(d) < 0x1p53) {
      auto fixed = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::fixed);
      ASSERT_EQ(formatShortest(d, NumberLayout::fixed), std::string(buf, fixed.ptr)) << i;
    }
    // One-decimal output is compared for every finite value, including those above 2^53.
    auto one = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::fixed, 1);
    ASSERT_EQ(formatFixed1(d), std::string(buf, one.ptr)) << i;
  }
  // Digits, signs, exponent letters, space and the letters of inf, nan and infinity in both cases.
  // Lengths run from 0 to 8, so empty text is tested too.
  constexpr std::string_view kAlphabet = "0123456789.eE-+infatyINF ";
  std::uniform_int_distribution<std::size_t> length(0, 8), pick(0, kAlphabet.size() - 1);
  for (int i = 0; i < 200000; ++i) {
    std::string text;
    for (std::size_t n = length(rng); n > 0; --n) text += kAlphabet[pick(rng)];
    double want = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), want);
    const auto got = parseDouble(text);
    SCOPED_TRACE(text);
    // libstdc++ reports the range of a number followed by other text; here,
    // as in Go's strconv.ParseFloat, the text is refused first.
    const bool whole = end == text.data() + text.size();
    if (ec == std::errc::result_out_of_range && whole) {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error(), std::errc::result_out_of_range);
    } else if (ec != std::errc() || !whole) {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error(), std::errc::invalid_argument);
    } else {
      ASSERT_TRUE(got);
      // Comparing the bits tells -0 from 0, and NaNs are matched only as NaNs.
      EXPECT_TRUE(std::bit_cast<std::uint64_t>(*got) == std::bit_cast<std::uint64_t>(want) ||
                  (std::isnan(*got) && std::isnan(want)));
    }
  }
}
#endif

// All six ASCII whitespace characters are removed from both ends, while the inner space is kept.
TEST(TextTrim, Space) {
  EXPECT_EQ(trimSpace(" \t\n\r\v\fabc d\n "), "abc d");
  EXPECT_EQ(trimSpace(" \n "), "");
  EXPECT_EQ(trimSpace(""), "");
  EXPECT_EQ(trimSpace("x"), "x");
}

}  // namespace
}  // namespace vaultmere
