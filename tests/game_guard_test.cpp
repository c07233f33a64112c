// The game test and the guard asked before every write into the saves folder.
#include "game_guard.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>

#include "platform_darwin.hpp"
#include "stub_commands.hpp"
#include "test_util.hpp"

namespace vaultmere::testing {
namespace {

using std::chrono::seconds;
using Clock = std::chrono::system_clock;

std::int64_t secondsSinceEpoch(Clock::time_point t) {
  return std::chrono::duration_cast<seconds>(t.time_since_epoch()).count();
}

// Every case that starts a marked process is in this one test, so no other
// test of the suite ever sees one.
TEST(GameTest, ProcessesAndRecentSaves) {
  TempDir saves;
  const auto now = Clock::now();
  {
    SCOPED_TRACE("a process running the game");
    MarkedProcess game("C:\\Program Files\\Diablo II Resurrected\\D2R.exe");
    const auto [running, reason] = GameLikelyRunning(saves.path(), now);
    EXPECT_TRUE(running);
    EXPECT_EQ(reason, "a Diablo II: Resurrected process appears to be running");
  }
  {
    // Wine names the process after the game's Windows path.
    SCOPED_TRACE("the game under Wine or Proton");
    RenamedProcess game("Z:\\home\\deck\\Games\\Diablo II Resurrected\\D2R.exe");
    const auto [running, reason] = GameLikelyRunning(saves.path(), now);
    EXPECT_TRUE(running);
    EXPECT_EQ(reason, "a Diablo II: Resurrected process appears to be running");
  }
  {
    SCOPED_TRACE("another character in place of the dot");
    MarkedProcess other("D2RXexe");
    const auto [running, reason] = GameLikelyRunning(saves.path(), now);
    EXPECT_FALSE(running) << reason;
    EXPECT_EQ(reason, "");
  }
  {
    SCOPED_TRACE("a save changed 30 s before the reference time");
    writeFile(saves.file("Hero.D2S"), "x");
    setMtime(saves.file("Hero.D2S"), secondsSinceEpoch(now) - 30);
    const auto [running, reason] = GameLikelyRunning(saves.path(), now);
    EXPECT_TRUE(running);
    EXPECT_EQ(reason, "a save changed in the last 90 seconds \u2014 a game session may be active");
  }
  {
    SCOPED_TRACE("pgrep missing: only the recent-save test applies");
    ScopedEnv path("PATH", saves.file("no-bin"));
    MarkedProcess game("D2R.exe");
    std::filesystem::remove(saves.file("Hero.D2S"));
    EXPECT_FALSE(GameLikelyRunning(saves.path(), now).first);
  }
}

TEST(GameTest, RecentSaveWindow) {
  TempDir dir;
  const auto now = Clock::now();
  const std::int64_t t = secondsSinceEpoch(now);
  auto only = [&](const std::string& name, std::int64_t mtime) {
    std::filesystem::remove_all(dir.path());
    std::filesystem::create_directories(dir.path());
    writeFile(dir.file(name), "x");
    setMtime(dir.file(name), mtime);
  };
  struct Case {
    const char* name;
    std::string file;
    std::int64_t mtime;
    Clock::time_point reference;
    bool recent;
  };
  const Case cases[] = {
      {"character changed 30 s ago", "Hero.d2s", t - 30, now, true},
      {"capitals", "Hero.D2S", t - 30, now, true},
      {"shared stash", "Stash.d2i", t - 30, now, true},
      {"89 s ago, reference now", "Hero.d2s", t - 89, now, true},
      {"91 s ago, reference now", "Hero.d2s", t - 91, now, false},
      {"changed after the reference time", "Hero.d2s", t - 5, now - seconds(10), false},
      {"a map file", "Hero.map", t - 30, now, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    only(c.file, c.mtime);
    EXPECT_EQ(recentlySaved(dir.path(), seconds(90), c.reference), c.recent);
  }
  std::filesystem::remove_all(dir.path());
  std::filesystem::create_directories(dir.path() + "/x.d2s");
  setMtime(dir.file("x.d2s"), t - 30);
  EXPECT_FALSE(recentlySaved(dir.path(), seconds(90), now)) << "a folder is not a save";
  EXPECT_FALSE(recentlySaved(dir.file("missing"), seconds(90), now));
}

TEST(GameGuardTest, RefusalIsLoggedEveryTimeAndShownWithoutRegisteringAnError) {
  LogCapture log;
  StatusBoard board;
  std::vector<std::string> shown;
  board.setStatusFunc([&](State s, const std::string& text) {
    shown.push_back(std::to_string(static_cast<int>(s)) + " " + text);
  });
  bool running = true;
  std::string asked_dir;
  const GameTest test = [&](const std::string& dir, Clock::time_point) {
    asked_dir = dir;
    return std::pair<bool, std::string>{running, running ? "the game runs" : ""};
  };
  const GameGuard guard(test, board);
  EXPECT_FALSE(guard.allowsWrite("/saves", Clock::now()));
  EXPECT_FALSE(guard.allowsWrite("/saves", Clock::now()));
  EXPECT_EQ(asked_dir, "/saves");
  EXPECT_EQ(
      log.count("Refusing to write: the game runs. Close Diablo II: Resurrected and try again."),
      2);
  EXPECT_EQ(shown, (std::vector<std::string>{"2 Game open \u2014 write refused",
                                             "2 Game open \u2014 write refused"}));
  // Nothing registered: the next normal report shows normally.
  board.status(StateNormal, "Synced Hero.d2s");
  EXPECT_EQ(shown.back(), "0 Synced Hero.d2s");
  running = false;
  EXPECT_TRUE(guard.allowsWrite("/saves", Clock::now()));
  EXPECT_EQ(log.lines().size(), 2u);
}

}  // namespace
}  // namespace vaultmere::testing
