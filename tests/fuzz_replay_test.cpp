// Replays every fuzz target's seed corpus once, built with the normal
// compiler, so CI keeps the seeds (and the regressions kept among them)
// passing without clang or libFuzzer.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#define VAULTMERE_FUZZ_REPLAY
#include "../fuzz/client_reply_fuzz.cpp"
#include "../fuzz/config_fuzz.cpp"
#include "../fuzz/console_menu_fuzz.cpp"
#include "../fuzz/flags_fuzz.cpp"
#include "../fuzz/json_fuzz.cpp"
#include "../fuzz/names_fuzz.cpp"
#include "../fuzz/save_checks_fuzz.cpp"
#include "../fuzz/sync_state_fuzz.cpp"
#include "../fuzz/update_manifest_fuzz.cpp"

void fuzzCheckFailed(const char* condition, const char* file, int line) {
  ADD_FAILURE_AT(file, line) << "fuzz invariant failed: " << condition;
}

namespace {

using Target = int (*)(const std::uint8_t*, std::size_t);

void replay(const std::string& name, Target target) {
  const std::filesystem::path dir =
      std::filesystem::path(VAULTMERE_SOURCE_DIR) / "fuzz" / "corpus" / name;
  std::vector<std::filesystem::path> seeds;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    if (entry.is_regular_file()) seeds.push_back(entry.path());
  }
  std::sort(seeds.begin(), seeds.end());
  // A renamed or missing folder must not pass by replaying nothing.
  ASSERT_FALSE(seeds.empty()) << "no seeds in " << dir;
  for (const auto& seed : seeds) {
    SCOPED_TRACE(seed.filename().string());
    std::ifstream in(seed, std::ios::binary);
    ASSERT_TRUE(in) << "cannot read " << seed;
    const std::string bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    EXPECT_EQ(target(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()), 0);
  }
}

TEST(FuzzReplay, ClientReply) { replay("client_reply", fuzz_client_reply); }
TEST(FuzzReplay, Config) { replay("config", fuzz_config); }
TEST(FuzzReplay, ConsoleMenu) { replay("console_menu", fuzz_console_menu); }
TEST(FuzzReplay, Flags) { replay("flags", fuzz_flags); }
TEST(FuzzReplay, Json) { replay("json", fuzz_json); }
TEST(FuzzReplay, SaveChecks) { replay("save_checks", fuzz_save_checks); }
TEST(FuzzReplay, Names) { replay("names", fuzz_names); }
TEST(FuzzReplay, SyncState) { replay("sync_state", fuzz_sync_state); }
TEST(FuzzReplay, UpdateManifest) { replay("update_manifest", fuzz_update_manifest); }

}  // namespace
