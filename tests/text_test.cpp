#include "text.hpp"

#include <gtest/gtest.h>

#include <string>

namespace vaultmere {
namespace {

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

TEST(TextTrim, Space) {
  EXPECT_EQ(trimSpace(" \t\n\r\v\fabc d\n "), "abc d");
  EXPECT_EQ(trimSpace(" \n "), "");
  EXPECT_EQ(trimSpace(""), "");
  EXPECT_EQ(trimSpace("x"), "x");
}

}  // namespace
}  // namespace vaultmere
