/*
 * Tests the configuration record's JSON text, its lenient reader, the saving and loading of the
 * file, how the file's path follows the environment, and the file log. Encoding cases compare
 * exact text, then decode it again and compare both records through describe(), so every field
 * takes part in the round trip. File tests run under ConfigHomeFixture, whose fresh HOME and
 * XDG_CONFIG_HOME send every path into a temporary folder where the agent folder does not exist
 * yet. Its umask of 022 is what makes the expected modes 0644 and 0755.
 */
#include "config.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <functional>
#include <limits>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "config_fixture.hpp"
#include "log.hpp"

namespace vaultmere {
namespace {

using testing::ConfigHomeFixture;
using testing::describe;
using testing::exists;
using testing::permissions;
using testing::slurp;
using testing::spit;

// Each case checks the exact bytes written and that decoding them gives the record back unchanged.
TEST(ConfigEncodeTest, ExactFileText) {
  struct Case {
    const char* name;
    Config config;
    const char* expected;
  };
  Config full;
  full.URL = "https://example.test/base?a=1&b=2";
  full.Token = "tok<&>\"\\";
  full.SavesDir = "/Users/me/Saved Games/Diablo II Resurrected";
  full.PollInterval = 0.5;
  full.SyncMode = "two_way";
  full.SyncMapFiles = false;
  full.StartAtLogin = true;

  // SyncMapFiles is left unset and StartAtLogin false, so the expected text has no line for
  // either; PollInterval 2 is written as "2", not "2.0".
  Config minimal;
  minimal.URL = "https://sync.vaultmere.app";
  minimal.Token = "t";
  minimal.SavesDir = "/s";
  minimal.PollInterval = 2;
  minimal.SyncMode = "push";

  // A copy of minimal that differs only in map sync and the interval, so the two keys show up on
  // their own.
  Config map_on = minimal;
  map_on.SyncMapFiles = true;
  map_on.PollInterval = 15;

  const std::vector<Case> cases = {
      {"full record", full,
       "{\n"
       "  \"url\": \"https://example.test/base?a=1\\u0026b=2\",\n"
       "  \"token\": \"tok\\u003c\\u0026\\u003e\\\"\\\\\",\n"
       "  \"saves_dir\": \"/Users/me/Saved Games/Diablo II Resurrected\",\n"
       "  \"poll_interval\": 0.5,\n"
       "  \"sync_mode\": \"two_way\",\n"
       "  \"sync_map_files\": false,\n"
       "  \"start_at_login\": true\n"
       "}\n"},
      {"unset map sync and login off are left out", minimal,
       "{\n"
       "  \"url\": \"https://sync.vaultmere.app\",\n"
       "  \"token\": \"t\",\n"
       "  \"saves_dir\": \"/s\",\n"
       "  \"poll_interval\": 2,\n"
       "  \"sync_mode\": \"push\"\n"
       "}\n"},
      {"map sync set to true is kept", map_on,
       "{\n"
       "  \"url\": \"https://sync.vaultmere.app\",\n"
       "  \"token\": \"t\",\n"
       "  \"saves_dir\": \"/s\",\n"
       "  \"poll_interval\": 15,\n"
       "  \"sync_mode\": \"push\",\n"
       "  \"sync_map_files\": true\n"
       "}\n"},
      {"empty record", Config{},
       "{\n"
       "  \"url\": \"\",\n"
       "  \"token\": \"\",\n"
       "  \"saves_dir\": \"\",\n"
       "  \"poll_interval\": 0,\n"
       "  \"sync_mode\": \"\"\n"
       "}\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(encodeConfig(c.config), c.expected);
    // The round trip catches a reader and writer that disagree even when the exact text matches.
    auto back = decodeConfig(encodeConfig(c.config));
    ASSERT_TRUE(back.has_value()) << back.error().message();
    EXPECT_EQ(describe(*back), describe(c.config));
  }
}

// Cases give either the describe() line of the decoded record or "error"; missing, unknown and
// trailing input is tolerated, wrong types and malformed JSON are not.
TEST(ConfigDecodeTest, ReadsLeniently) {
  struct Case {
    const char* name;
    const char* text;
    const char* expected;  // describe() of the record, or "error"
  };
  const std::vector<Case> cases = {
      {"all keys",
       R"({"url":"https://u","token":"a\u0026b","saves_dir":"/s","poll_interval":0.5,)"
       R"("sync_mode":"two_way","sync_map_files":false,"start_at_login":true})",
       "url=https://u token=a&b saves=/s poll=0.5 mode=two_way map=false login=true"},
      {"missing keys stay zero", R"({"token":"t"})",
       "url= token=t saves= poll=0 mode= map=unset login=false"},
      {"unknown keys ignored", R"({"token":"t","extra":{"a":[1,2]},"poll":"x"})",
       "url= token=t saves= poll=0 mode= map=unset login=false"},
      {"keys without regard to case", R"({"URL":"https://u","Saves_Dir":"/s","POLL_INTERVAL":3})",
       "url=https://u token= saves=/s poll=3 mode= map=unset login=false"},
      {"only the first value is read", "{\"token\":\"t\"}\n{\"token\":\"u\"} trailing",
       "url= token=t saves= poll=0 mode= map=unset login=false"},
      {"null map sync stays unset", R"({"sync_map_files":null})",
       "url= token= saves= poll=0 mode= map=unset login=false"},
      // Members apply in document order, as in the service's replies.
      {"later duplicate wins whatever its case", R"({"url":"https://a","URL":"https://b"})",
       "url=https://b token= saves= poll=0 mode= map=unset login=false"},
      {"later null clears map sync", R"({"sync_map_files":true,"SYNC_MAP_FILES":null})",
       "url= token= saves= poll=0 mode= map=unset login=false"},
      {"later null leaves a text", R"({"token":"t","token":null})",
       "url= token=t saves= poll=0 mode= map=unset login=false"},
      {"integral poll interval", R"({"poll_interval":18446744073709551615})",
       "url= token= saves= poll=1.84467e+19 mode= map=unset login=false"},
      {"byte that is not UTF-8", "{\"token\":\"a\xff\"}", "error"},
      {"poll interval as a string", R"({"token":"t","poll_interval":"2"})", "error"},
      {"boolean of the wrong type", R"({"start_at_login":"yes"})", "error"},
      {"token of the wrong type", R"({"token":5})", "error"},
      {"not an object", R"(["url"])", "error"},
      {"truncated", R"({"token":"t")", "error"},
      {"empty file", "", "error"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto config = decodeConfig(c.text);
    // A failed decode maps to "error"; map=unset in the expected lines means SyncMapFiles came out
    // empty.
    EXPECT_EQ(config ? describe(*config) : "error", c.expected);
  }
}

class ConfigFileTest : public ConfigHomeFixture {};

// The file must come out mode 0600 in a new folder of mode 0755, with no temporary file left next
// to it.
TEST_F(ConfigFileTest, SaveWritesPrivateFileInNewFolder) {
  Config config;
  config.URL = "https://u";
  config.Token = "secret&token";
  config.SavesDir = "/s";
  config.PollInterval = 2;
  config.SyncMode = "push";
  ASSERT_TRUE(SaveConfig(config_path_, config).has_value());

  EXPECT_EQ(slurp(config_path_), encodeConfig(config));
  EXPECT_EQ(permissions(config_path_), 0600u);
  EXPECT_EQ(permissions(agent_dir_), 0755u);
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(agent_dir_)) {
    names.push_back(entry.path().filename().string());
  }
  // Only config.json may remain, so any helper file used while writing must be gone once
  // SaveConfig returns.
  EXPECT_EQ(names, std::vector<std::string>{"config.json"});

  auto loaded = LoadConfig(config_path_);
  ASSERT_TRUE(loaded.has_value()) << loaded.error().message();
  EXPECT_EQ(loaded->Token, "secret&token");
}

// The old 4096 bytes are longer than the new text, so a write in place that kept a tail of x's
// would fail the comparison.
TEST_F(ConfigFileTest, SaveReplacesWholeFile) {
  spit(config_path_, std::string(4096, 'x'));
  Config config;
  config.Token = "t";
  ASSERT_TRUE(SaveConfig(config_path_, config).has_value());
  EXPECT_EQ(slurp(config_path_), encodeConfig(config));
}

// SaveConfig must fail, the folder and its contents must survive, and the agent folder must list
// no name but config.json.
TEST_F(ConfigFileTest, SaveFailureLeavesTargetAlone) {
  // A folder in the file's place: the rename cannot replace it.
  std::filesystem::create_directories(config_path_ + "/keep");
  Config config;
  config.Token = "t";
  auto saved = SaveConfig(config_path_, config);
  EXPECT_FALSE(saved.has_value());
  EXPECT_TRUE(exists(config_path_ + "/keep"));
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(agent_dir_)) {
    names.push_back(entry.path().filename().string());
  }
  EXPECT_EQ(names, std::vector<std::string>{"config.json"});
}

// Infinity has no JSON number, so saving fails and the old text "old" stays in the file.
TEST_F(ConfigFileTest, SaveRefusesIntervalJsonCannotHold) {
  spit(config_path_, "old");
  Config config;
  config.PollInterval = std::numeric_limits<double>::infinity();
  EXPECT_FALSE(SaveConfig(config_path_, config).has_value());
  EXPECT_EQ(slurp(config_path_), "old");
}

// Start-up reads the file before anything else runs: whatever sits at its
// name gives an error at once (and start-up goes on as on a first run), never
// a wait for a writer or a read without end.
TEST_F(ConfigFileTest, LoadRefusesWhatIsNotAConfigurationFile) {
  struct Case {
    const char* name;
    std::function<void()> make;
    ErrorKind kind;
  };
  // Each case makes something at the config path: nothing at all, a FIFO, a link to a device that
  // never ends, or "{}" plus 1 << 20 spaces, which is 1048578 bytes, two over 1 MiB.
  const Case cases[] = {
      {"missing", [] {}, ErrorKind::not_found},
      {"FIFO", [&] { ASSERT_EQ(::mkfifo(config_path_.c_str(), 0600), 0); }, ErrorKind::not_regular},
      {"link to the zero device",
       [&] { std::filesystem::create_symlink("/dev/zero", config_path_); }, ErrorKind::not_regular},
      {"over 1 MiB", [&] { spit(config_path_, "{}" + std::string(1 << 20, ' ')); },
       ErrorKind::too_large},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Needed in every round because the file tests start without the agent folder and the fifo and
    // symlink calls do not create it.
    std::filesystem::create_directories(agent_dir_);
    c.make();
    auto loaded = LoadConfig(config_path_);
    ASSERT_FALSE(loaded.has_value());
    EXPECT_TRUE(loaded.error().is(c.kind)) << loaded.error().message();
    // Removes the FIFO, the link itself rather than /dev/zero, or the large file; for "missing" it
    // finds nothing and returns false without throwing.
    std::filesystem::remove(config_path_);
  }
}

// On Apple systems the fixture expects Library/Application Support under HOME; elsewhere it
// expects the XDG folder it set.
TEST_F(ConfigFileTest, PathsFollowConfigurationFolder) {
  auto path = GetConfigPath();
  auto dir = ConfigDir();
  auto log = LogPath();
  ASSERT_TRUE(path && dir && log);
  EXPECT_EQ(*path, config_path_);
  EXPECT_EQ(*dir, agent_dir_);
  EXPECT_EQ(*log, agent_dir_ + "/agent.log");
}

#ifndef __APPLE__
// Each case sets both variables, and TearDown restores them afterwards; only an absolute
// XDG_CONFIG_HOME counts, otherwise HOME/.config is used, and an empty HOME counts as none.
TEST_F(ConfigFileTest, ConfigurationFolderFromEnvironment) {
  struct Case {
    const char* name;
    std::optional<std::string> xdg;
    std::optional<std::string> home;
    const char* expected;  // the config path, or "error"
  };
  const std::vector<Case> cases = {
      {"absolute XDG_CONFIG_HOME wins", "/x/cfg", "/h", "/x/cfg/vaultmere-agent/config.json"},
      {"XDG_CONFIG_HOME without HOME", "/x/cfg", std::nullopt,
       "/x/cfg/vaultmere-agent/config.json"},
      {"relative XDG_CONFIG_HOME ignored", "rel/cfg", "/h",
       "/h/.config/vaultmere-agent/config.json"},
      {"empty XDG_CONFIG_HOME ignored", "", "/h", "/h/.config/vaultmere-agent/config.json"},
      {"no XDG_CONFIG_HOME", std::nullopt, "/h", "/h/.config/vaultmere-agent/config.json"},
      {"no home folder", std::nullopt, std::nullopt, "error"},
      {"empty HOME is no home folder", "rel", "", "error"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::setEnv("XDG_CONFIG_HOME", c.xdg);
    testing::setEnv("HOME", c.home);
    auto path = GetConfigPath();
    EXPECT_EQ(path ? *path : "error", c.expected);
    // LogPath and ConfigDir must fail in exactly the cases where GetConfigPath fails.
    EXPECT_EQ(LogPath().has_value(), path.has_value());
    EXPECT_EQ(ConfigDir().has_value(), path.has_value());
  }
}
#endif

// Log sink callback; ctx is the std::string passed to setLogSink, and each line is appended as
// received.
void captureLine(std::string_view line, void* ctx) { static_cast<std::string*>(ctx)->append(line); }

TEST_F(ConfigFileTest, FileLogStartsEmptyEachRun) {
  std::string log_path = agent_dir_ + "/agent.log";
  spit(log_path, "12:00:00 a line from the previous run\n");
  std::string stderr_copy;
  // The copy sent to the sink must equal the file's text, so the sink gets the full timestamped
  // line, newline included.
  setLogSink(captureLine, &stderr_copy);

  setupFileLog();
  logLine("first line of this run");
  // Cleared before stderr_copy goes out of scope, so no later log line is written into a destroyed
  // string.
  setLogSink(nullptr, nullptr);

  std::string text = slurp(log_path);
  // Only the new line may remain, behind an HH:MM:SS stamp, which shows setupFileLog truncated the
  // previous run's file.
  EXPECT_TRUE(std::regex_match(text, std::regex(R"(\d\d:\d\d:\d\d first line of this run\n)")))
      << text;
  EXPECT_EQ(stderr_copy, text);
}

// The agent folder does not exist beforehand, so setupFileLog must create it (0755) along with the
// log file (0644).
TEST_F(ConfigFileTest, FileLogCreatesAgentFolder) {
  setupFileLog();
  EXPECT_EQ(permissions(agent_dir_ + "/agent.log"), 0644u);
  EXPECT_EQ(permissions(agent_dir_), 0755u);
}

}  // namespace
}  // namespace vaultmere
