// The version numbers the update check compares, apart from the update tests
// that need the stand-in service, so that every C++ library runs them.
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "update.hpp"

namespace vaultmere {
namespace {

constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();

TEST(Semver, ComparesAsTheGrammarOrders) {
  struct Case {
    const char* left;
    const char* right;
    VersionOrder want;
  };
  const std::vector<Case> cases = {
      // A leading "v" and blanks are ignored, a fourth number orders after three, and
      // pre-release texts order before the release and by their trailing numbers.
      {"v1.2.3", "1.2.3", {0, true}},
      {"  v1.2.3\n", "1.2.3", {0, true}},
      {"1.2.3", "1.2.3.1", {-1, true}},
      {"1.2.3", "1.2.3-rc1", {1, true}},
      {"1.2.3-rc2", "1.2.3-rc10", {-1, true}},
      {"1.2.3-rc.1", "1.2.3-rc1", {-1, true}},
      {"1.2.3-rc01", "1.2.3-rc1", {0, true}},
      {"1.2.3-beta", "1.2.3-alpha", {1, true}},
      {"1.2", "1.2.3", {0, false}},
      {"V1.2.3", "1.2.3", {0, false}},
      {"", "1.2.3", {0, false}},
      {"1.2.3", "dev", {0, false}},
      // Numbers compare as numbers, field by field.
      {"1.10.0", "1.9.0", {1, true}},
      {"2.0.0", "1.99.99.99", {1, true}},
      {"0.5.2", "v0.5.3", {-1, true}},
      // Past the int64 range everything is the largest value.
      {"99999999999999999999.0.0", "9223372036854775807.0.0", {0, true}},
      // Pre-releases: prefix is part of the text, a proper prefix is older.
      {"1.2.3-rc", "1.2.3-rc1", {-1, true}},
      {"1.2.3-rc1", "1.2.3-rc", {1, true}},
      {"1.2.3-\xc3\xa9", "1.2.3-z", {1, true}},  // bytes compare unsigned
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.left) + " vs " + c.right);
    EXPECT_EQ(compareSemver(c.left, c.right), c.want);
  }
}

TEST(Semver, ParsesNumbersAndPreReleaseText) {
  struct Case {
    const char* text;
    std::optional<Semver> want;
  };
  const std::vector<Case> cases = {
      {"1.2.3beta", Semver{1, 2, 3, 0, "beta"}},
      {"1.2.3--x", Semver{1, 2, 3, 0, "-x"}},
      {"1.2.3+build", Semver{1, 2, 3, 0, "+build"}},
      {"v1.2.3.4", Semver{1, 2, 3, 4, ""}},
      {"1.2.3.4.5", Semver{1, 2, 3, 4, ".5"}},
      {"1.2.3.x", Semver{1, 2, 3, 0, ".x"}},
      {"1.2.3.", Semver{1, 2, 3, 0, "."}},
      {"\t1.2.3-rc1 \r\n", Semver{1, 2, 3, 0, "rc1"}},
      {"1.2.99999999999999999999", Semver{1, 2, kMax, 0, ""}},
      {"1.2.3-rc\n1", std::nullopt},
      {"vv1.2.3", std::nullopt},
      {"v 1.2.3", std::nullopt},
      {"1..2.3", std::nullopt},
      {"-1.2.3", std::nullopt},
      {"\xd9\xa1.2.3", std::nullopt},  // a non-ASCII digit
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(parseSemver(c.text), c.want);
  }
}

TEST(Semver, SplitsTrailingNumbers) {
  struct Case {
    const char* pre;
    std::optional<PreSplit> want;
  };
  const std::vector<Case> cases = {
      {"rc10", PreSplit{"rc", 10}},
      {"rc007", PreSplit{"rc", 7}},
      {"rc.1", PreSplit{"rc.", 1}},
      {"42", PreSplit{"", 42}},
      {"9223372036854775807", PreSplit{"", kMax}},
      {"rc9223372036854775808", std::nullopt},
      {"rc", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.pre);
    EXPECT_EQ(splitPre(c.pre), c.want);
  }
}

}  // namespace
}  // namespace vaultmere
