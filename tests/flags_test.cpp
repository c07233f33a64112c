#include "flags.hpp"

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "config.hpp"

namespace vaultmere {
namespace {

std::string describe(const Flags& f) {
  std::ostringstream s;
  s << "version=" << f.version << " clear=" << f.clear_token << " config=" << f.config
    << " url=" << f.url << " saves=" << f.saves_dir << " poll=" << f.poll << " rest=[";
  for (std::size_t i = 0; i < f.rest.size(); ++i) s << (i ? "," : "") << f.rest[i];
  s << "]";
  return s.str();
}

constexpr const char* kDefaults = "version=0 clear=0 config=0 url= saves= poll=0 rest=[]";

TEST(FlagsTest, ParsesEachForm) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    const char* expected;
  };
  const std::vector<Case> cases = {
      {"nothing", {}, kDefaults},
      {"version", {"-version"}, "version=1 clear=0 config=0 url= saves= poll=0 rest=[]"},
      {"two dashes", {"--version"}, "version=1 clear=0 config=0 url= saves= poll=0 rest=[]"},
      {"boolean =true",
       {"-clear-token=true"},
       "version=0 clear=1 config=0 url= saves= poll=0 rest=[]"},
      {"boolean =false", {"-version=false"}, kDefaults},
      {"boolean =0 after on", {"-config", "-config=0"}, kDefaults},
      {"boolean =T", {"-config=T"}, "version=0 clear=0 config=1 url= saves= poll=0 rest=[]"},
      {"boolean takes no next argument",
       {"-version", "false"},
       "version=1 clear=0 config=0 url= saves= poll=0 rest=[false]"},
      {"all booleans",
       {"-version", "-clear-token", "--config"},
       "version=1 clear=1 config=1 url= saves= poll=0 rest=[]"},
      {"url as next argument",
       {"-url", "https://h/x"},
       "version=0 clear=0 config=0 url=https://h/x saves= poll=0 rest=[]"},
      {"url after =",
       {"-url=https://h/x?a=b"},
       "version=0 clear=0 config=0 url=https://h/x?a=b saves= poll=0 rest=[]"},
      {"empty url after =", {"-url="}, kDefaults},
      {"saves folder with blanks",
       {"--saves-dir", "/Users/me/Saved Games"},
       "version=0 clear=0 config=0 url= saves=/Users/me/Saved Games poll=0 rest=[]"},
      {"value beginning with a dash",
       {"-saves-dir", "-version"},
       "version=0 clear=0 config=0 url= saves=-version poll=0 rest=[]"},
      {"poll as next argument",
       {"-poll", "5"},
       "version=0 clear=0 config=0 url= saves= poll=5 rest=[]"},
      {"poll after =", {"-poll=0.5"}, "version=0 clear=0 config=0 url= saves= poll=0.5 rest=[]"},
      {"negative poll", {"-poll", "-1"}, "version=0 clear=0 config=0 url= saves= poll=-1 rest=[]"},
      {"poll with exponent and sign",
       {"-poll", "+1e1"},
       "version=0 clear=0 config=0 url= saves= poll=10 rest=[]"},
      {"last value wins",
       {"-poll", "1", "-poll=3"},
       "version=0 clear=0 config=0 url= saves= poll=3 rest=[]"},
      {"stops at first non-flag",
       {"-poll", "3", "extra", "-version"},
       "version=0 clear=0 config=0 url= saves= poll=3 rest=[extra,-version]"},
      {"stops after --",
       {"-config", "--", "-version"},
       "version=0 clear=0 config=1 url= saves= poll=0 rest=[-version]"},
      {"a lone dash is not a flag",
       {"-", "-version"},
       "version=0 clear=0 config=0 url= saves= poll=0 rest=[-,-version]"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto flags = ParseFlags(c.args);
    ASSERT_TRUE(flags.has_value()) << flags.error().stderr_text;
    EXPECT_EQ(describe(*flags), c.expected);
  }
}

TEST(FlagsTest, RefusesWithUsage) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    int status;
    const char* first_line;  // before the usage text; empty for none
  };
  const std::vector<Case> cases = {
      {"malformed number",
       {"-poll", "abc"},
       2,
       "invalid value \"abc\" for flag -poll: parse error"},
      {"malformed number after =",
       {"-poll=abc"},
       2,
       "invalid value \"abc\" for flag -poll: parse error"},
      {"trailing garbage", {"-poll=2s"}, 2, "invalid value \"2s\" for flag -poll: parse error"},
      {"empty number", {"-poll="}, 2, "invalid value \"\" for flag -poll: parse error"},
      {"double sign", {"-poll=+-1"}, 2, "invalid value \"+-1\" for flag -poll: parse error"},
      {"number too large",
       {"-poll=1e999"},
       2,
       "invalid value \"1e999\" for flag -poll: value out of range"},
      {"too large, then garbage", {"-poll=1e999s"}, 2,
       "invalid value \"1e999s\" for flag -poll: parse error"},
      {"infinite interval",
       {"-poll", "inf"},
       2,
       "invalid value \"inf\" for flag -poll: not a finite number"},
      {"NaN interval",
       {"-poll", "NaN"},
       2,
       "invalid value \"NaN\" for flag -poll: not a finite number"},
      {"missing value", {"-url"}, 2, "flag needs an argument: -url"},
      {"malformed boolean",
       {"-version=yes"},
       2,
       "invalid boolean value \"yes\" for -version: parse error"},
      {"unknown flag", {"-verbose"}, 2, "flag provided but not defined: -verbose"},
      {"unknown flag after a good one",
       {"-config", "-token=x"},
       2,
       "flag provided but not defined: -token"},
      {"three dashes", {"---poll=1"}, 2, "bad flag syntax: ---poll=1"},
      {"no name", {"-=1"}, 2, "bad flag syntax: -=1"},
      {"help", {"-h"}, 0, ""},
      {"long help", {"--help"}, 0, ""},
      {"help after a flag", {"-poll", "2", "-help"}, 0, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto flags = ParseFlags(c.args);
    ASSERT_FALSE(flags.has_value());
    EXPECT_EQ(flags.error().status, c.status);
    std::string expected = std::string(c.first_line);
    if (!expected.empty()) expected += "\n";
    EXPECT_EQ(flags.error().stderr_text, expected + flagsUsage());
  }
}

TEST(FlagsTest, UsageNamesEveryFlagWithItsHelp) {
  std::string usage = flagsUsage();
  EXPECT_EQ(usage.rfind("Usage of vaultmere-agent:\n", 0), 0u) << usage;
  const std::vector<std::string> entries = {
      "-version\n    \tPrint the agent version and exit\n",
      "-clear-token\n    \tErase the local configuration/token and exit\n",
      "-config\n    \tRe-trigger dialog inputs to update configuration\n",
      std::string("-url string\n    \tOverride target URL (defaults to ") + kDefaultServerURL +
          ")\n",
      "-saves-dir string\n    \tOverride Saves Directory path\n",
      "-poll float\n    \tOverride polling interval in seconds\n",
  };
  for (const auto& entry : entries) {
    SCOPED_TRACE(entry);
    EXPECT_NE(usage.find("  " + entry), std::string::npos) << usage;
  }
}

TEST(FlagsTest, DropsTheProcessSerialNumberMacOSMayPass) {
  using Args = std::vector<std::string>;
  struct Case {
    const char* name;
    Args args;
    Args want;
  };
  const Case cases[] = {
      {"alone", {"-psn_0_1234567"}, {}},
      {"before flags", {"-psn_0_42", "-poll", "5"}, {"-poll", "5"}},
      {"none", {"-poll", "5", "-url=http://h"}, {"-poll", "5", "-url=http://h"}},
      {"not a serial number", {"-psn", "--psn_1"}, {"-psn", "--psn_1"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(withoutProcessSerialNumber(c.args), c.want);
  }
  // Why it is dropped: the parser refuses it.
  auto raw = ParseFlags(Args{"-psn_0_1234567"});
  ASSERT_FALSE(raw.has_value());
  EXPECT_EQ(raw.error().status, 2);
  auto parsed = ParseFlags(withoutProcessSerialNumber({"-psn_0_1234567", "-poll", "5"}));
  ASSERT_TRUE(parsed.has_value());
  EXPECT_EQ(parsed->poll, 5);
}

}  // namespace
}  // namespace vaultmere
