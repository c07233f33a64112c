// Finding the game's saves folders in Wine prefixes: Steam's library list, and
// the search over a fake home holding Steam (two libraries), Lutris, Heroic
// and Bottles prefixes on disk.
#include "saves_discovery.hpp"

#include <gtest/gtest.h>

#include <ctime>
#include <filesystem>
#include <string>
#include <vector>

#include "test_util.hpp"

namespace vaultmere {
namespace {

using testing::setMtime;
using testing::TempDir;
using testing::writeFile;

using Paths = std::vector<std::string>;

TEST(SteamLibraryFolders, ReadsEveryLayout) {
  struct Row {
    const char* name;
    std::string vdf;
    Paths expected;
  };
  const Row rows[] = {
      {"current layout",
       R"("libraryfolders"
{
	"0"
	{
		"path"		"/home/deck/.local/share/Steam"
		"label"		""
		"apps"
		{
			"228980"		"432877004"
		}
	}
	"1"
	{
		"path"		"/run/media/mmcblk0p1"
		"label"		"SD card"
	}
})",
       {"/home/deck/.local/share/Steam", "/run/media/mmcblk0p1"}},
      {"older layout",
       R"("LibraryFolders"
{
	"TimeNextStatsReport"		"1700000000"
	"ContentStatsID"		"-123"
	"1"		"/mnt/games/SteamLibrary"
})",
       {"/mnt/games/SteamLibrary"}},
      {"escapes and letter case",
       R"("libraryfolders" { "0" { "Path" "/media/a \"b\"\\c" } })",
       {"/media/a \"b\"\\c"}},
      {"a path key outside any section is not a library", R"("path" "/x")", {}},
      {"comments", "// written by Steam\n\"libraryfolders\" { \"0\" { \"path\" \"/a\" } }", {"/a"}},
      {"cut off inside a quote",
       R"("libraryfolders" { "0" { "path" "/a" } "1" { "path" "/b)",
       {"/a"}},
      {"empty", "", {}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(steamLibraryFolders(row.vdf), row.expected);
  }
}

class SavesDiscoveryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    home_ = tmp_.file("home");
    std::filesystem::create_directories(home_);
  }

  // A saves folder inside `prefix` (a path under the temporary folder), its
  // one save last written `age` seconds ago; gives its path.
  std::string savesIn(const std::string& prefix, const std::string& user, std::int64_t age) {
    const std::string dir =
        tmp_.file(prefix) + "/drive_c/users/" + user + "/Saved Games/Diablo II Resurrected";
    std::filesystem::create_directories(dir);
    writeFile(dir + "/Hero.d2s", "save");
    setMtime(dir + "/Hero.d2s", now_ - age);
    setMtime(dir, now_ - 100000);
    return dir;
  }

  Paths found() const { return findWineSavesDirs(home_, systemFolderListing()); }

  TempDir tmp_;
  std::string home_;
  const std::int64_t now_ = static_cast<std::int64_t>(std::time(nullptr));
};

TEST_F(SavesDiscoveryTest, FindsEveryPrefixNewestFirst) {
  const std::string steam = "home/.local/share/Steam/steamapps";
  // Battle.net added to Steam as a non-Steam game runs in a prefix named by
  // a generated number, in the main library or the second one.
  const std::string main_library = savesIn(steam + "/compatdata/2840770003/pfx", "steamuser", 3000);
  const std::string second_library =
      savesIn("SD card/steamapps/compatdata/3412889001/pfx", "steamuser", 1000);
  writeFile(tmp_.file(steam + "/libraryfolders.vdf"),
            "\"libraryfolders\"\n{\n\t\"0\"\n\t{\n\t\t\"path\"\t\t\"" + tmp_.file("home") +
                "/.local/share/Steam\"\n\t}\n\t\"1\"\n\t{\n\t\t\"path\"\t\t\"" +
                tmp_.file("SD card") + "\"\n\t}\n}\n");
  // Other games' prefixes, without the game's folder.
  std::filesystem::create_directories(
      tmp_.file(steam + "/compatdata/1091500/pfx/drive_c/users/steamuser/Saved Games"));
  // The old link to Steam's folder leads to the same prefixes: each is found once.
  std::filesystem::create_directories(home_ + "/.steam");
  std::filesystem::create_directory_symlink(home_ + "/.local/share/Steam", home_ + "/.steam/steam");

  const std::string lutris = savesIn("home/Games/diablo-ii-resurrected", "deck", 2000);
  const std::string heroic = savesIn("home/Games/Heroic/Prefixes/Diablo II/pfx", "steamuser", 4000);
  const std::string bottles = savesIn("home/.local/share/bottles/bottles/Battle.net", "deck", 500);
  const std::string wine = savesIn("home/.wine", "deck", 5000);
  // A file where the folder would be is not a saves folder.
  std::filesystem::create_directories(
      tmp_.file("home/.local/share/bottles/bottles/Other/drive_c/users/deck/Saved Games"));
  writeFile(tmp_.file("home/.local/share/bottles/bottles/Other/drive_c/users/deck/Saved "
                      "Games/Diablo II Resurrected"),
            "");

  EXPECT_EQ(found(), (Paths{bottles, second_library, lutris, main_library, heroic, wine}));

  // Playing on writes the save: that prefix comes first.
  setMtime(main_library + "/Hero.d2s", now_ - 10);
  EXPECT_EQ(found().front(), main_library);
}

TEST_F(SavesDiscoveryTest, NothingFoundInAnEmptyHome) {
  EXPECT_EQ(found(), Paths{});
  writeFile(home_ + "/.local", "not a folder");
  EXPECT_EQ(found(), Paths{});
}

}  // namespace
}  // namespace vaultmere
