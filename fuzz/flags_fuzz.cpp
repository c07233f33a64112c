// The command line. Each line of the input is one argument.
#include <cmath>
#include <string>
#include <vector>

#include "flags.hpp"
#include "fuzz_target.hpp"
#include "text.hpp"

namespace flags_fuzz {

// The same settings in one canonical spelling.
std::vector<std::string> canonical(const vaultmere::Flags& flags) {
  std::vector<std::string> args;
  if (flags.version) args.emplace_back("-version");
  if (flags.clear_token) args.emplace_back("--clear-token");
  if (flags.config) args.emplace_back("-config=true");
  if (!flags.url.empty()) args.insert(args.end(), {"-url", flags.url});
  if (!flags.saves_dir.empty()) args.emplace_back("--saves-dir=" + flags.saves_dir);
  if (flags.poll > 0) {
    args.insert(args.end(), {"-poll", vaultmere::formatShortest(flags.poll, vaultmere::NumberLayout::scientific)});
  }
  args.emplace_back("--");
  args.insert(args.end(), flags.rest.begin(), flags.rest.end());
  return args;
}

}  // namespace flags_fuzz

VAULTMERE_FUZZ_TARGET(flags) {
  using namespace vaultmere;
  const std::vector<std::string_view> lines = fuzzLines(fuzzText(data, size));
  const std::vector<std::string> args(lines.begin(), lines.end());
  auto flags = ParseFlags(args);
  if (!flags) {
    // Every way out names its status and says why, with the usage text.
    FUZZ_CHECK(flags.error().status == 0 || flags.error().status == 2);
    FUZZ_CHECK(flags.error().stderr_text.ends_with(flagsUsage()));
    return 0;
  }
  FUZZ_CHECK(std::isfinite(flags->poll));
  FUZZ_CHECK(flags->rest.size() <= args.size());

  // Spelled another way, the same settings parse to the same result.
  auto again = ParseFlags(flags_fuzz::canonical(*flags));
  FUZZ_CHECK(again.has_value());
  if (!again) return 0;
  FUZZ_CHECK(again->version == flags->version);
  FUZZ_CHECK(again->clear_token == flags->clear_token);
  FUZZ_CHECK(again->config == flags->config);
  FUZZ_CHECK(again->url == flags->url);
  FUZZ_CHECK(again->saves_dir == flags->saves_dir);
  FUZZ_CHECK(again->poll == flags->poll || (again->poll <= 0 && flags->poll <= 0));
  FUZZ_CHECK(again->rest == flags->rest);
  return 0;
}
