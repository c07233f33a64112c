/*
 * Checks SyncState's file handling: LoadSyncState is expected to yield an empty state, still
 * carrying the path, for any file that is not a JSON object whose values are all strings. save
 * writes sorted, two-space-indented JSON with no final newline and owner-only permissions,
 * creating the parent folder; a state with an empty path saves nowhere. A failed save must leave
 * the target untouched and remove its temporary file.
 */
#include "sync_state.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "test_util.hpp"

namespace vaultmere::testing {
namespace {

TEST(SyncStateTest, LoadGivesAnEmptyStateForAnythingButAnObjectOfStrings) {
  TempDir tmp;
  struct Case {
    const char* name;
    std::optional<std::string> content;  // absent: no file
    std::size_t entries;
    bool fifo = false;  // a FIFO at the name instead of a file
  };
  // One bad value empties the whole state: the "null value" case yields 0 entries, not 1.
  // Duplicate keys collapse while differently cased names stay apart, giving 2 entries. The 16 MiB
  // case pads a valid object with 16 << 20 spaces and is refused as a whole.
  const Case cases[] = {
      {"missing", std::nullopt, 0},
      {"empty object", "{}", 0},
      {"null", "null", 0},
      {"array", R"(["a"])", 0},
      {"number value", R"({"Hero.d2s": 5})", 0},
      {"not JSON", "garbage", 0},
      {"two entries", R"({"Hero.d2s":"aa","Stash.d2i":"BB"})", 2},
      {"null value", R"({"Hero.d2s":"aa","Stash.d2i":null})", 0},
      {"object value", R"({"Hero.d2s":{"a":"b"}})", 0},
      {"names keep their case", R"({"hero.d2s":"aa","Hero.d2s":"bb","hero.d2s":"cc"})", 2},
      {"byte that is not UTF-8", "{\"Hero\xff.d2s\":\"aa\"}", 0},
      {"over 16 MiB", R"({"Hero.d2s":"aa"})" + std::string(16 << 20, ' '), 0},
      {"FIFO", std::nullopt, 0, true},  // must not wait for a writer at start-up
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = tmp.file(std::string(c.name) + ".json");
    if (c.content) writeFile(path, *c.content);
    // Loading must return without blocking, although no writer ever opens the FIFO.
    if (c.fifo) {
      ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
    }
    SyncState state = LoadSyncState(path);
    EXPECT_EQ(state.files().size(), c.entries);
    EXPECT_EQ(state.path(), path);
  }
}

TEST(SyncStateTest, SaveWritesSortedIndentedJsonWithoutFinalNewline) {
  TempDir tmp;
  const std::string path = tmp.file("agent/sync_state.json");
  writeFile(tmp.file("damaged.json"), "[1]");
  SyncState state = LoadSyncState(path);
  state.set("b<&>.d2s", "11");
  state.set("Hero.d2s", "00");
  state.set("Hero.d2s", "22");  // the later hash wins
  ASSERT_TRUE(state.save().has_value());
  EXPECT_EQ(readFileOrEmpty(path),
            "{\n  \"Hero.d2s\": \"22\",\n  \"b\\u003c\\u0026\\u003e.d2s\": \"11\"\n}");
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // The file is owner-only while the created "agent" folder gets 0755.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(tmp.file("agent").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755u);
  EXPECT_EQ(LoadSyncState(path).files(), state.files());

  // Constructing with a path does not load it; an empty state saves as "{}".
  SyncState empty(tmp.file("empty.json"));
  ASSERT_TRUE(empty.save().has_value());
  EXPECT_EQ(readFileOrEmpty(tmp.file("empty.json")), "{}");
}

// A default-constructed state has no path, so save succeeds without touching disk; Get gives
// nullopt for a name never set.
TEST(SyncStateTest, EmptyPathKeepsTheStateInMemory) {
  SyncState state;
  state.set("Hero.d2s", "aa");
  EXPECT_TRUE(state.save().has_value());
  EXPECT_EQ(state.Get("Hero.d2s"), std::optional<std::string>("aa"));
  EXPECT_FALSE(state.Get("Other.d2s").has_value());
}

TEST(SyncStateTest, FailedSaveKeepsTheTargetAndLeavesNoTemporaryFile) {
  TempDir tmp;
  const std::string path = tmp.file("sync_state.json");
  ::mkdir(path.c_str(), 0755);  // a folder where the file should be: the rename fails
  writeFile(path + "/keep", "x");
  SyncState state(path);
  state.set("Hero.d2s", "aa");
  EXPECT_FALSE(state.save().has_value());
  EXPECT_EQ(readFileOrEmpty(path + "/keep"), "x");
  bool leftover = false;
  for (const auto& e : std::filesystem::directory_iterator(tmp.path())) {
    leftover |= e.path().filename().string().starts_with(".sync_state-");
  }
  EXPECT_FALSE(leftover);
}

}  // namespace
}  // namespace vaultmere::testing
