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
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(quote(c.input), c.expected);
  }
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
