// The watcher's loop, its jobs and its settings.
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <future>
#include <limits>
#include <stdexcept>
#include <thread>

#include "watcher_fixture.hpp"

namespace vaultmere::testing {
namespace {

using WatcherTest = WatcherFixture;

// Each interval is checked twice, once as read from the config at construction and once through
// SetInterval, and both must give the same nanoseconds. Zero, negatives and -1e300 fall back to 2
// s. Anything below 0.1 s is raised to 0.1 s. 1e10 s would be 1e19 ns, which is past the int64
// maximum of about 9.22e18, so it saturates.
TEST_F(WatcherTest, IntervalAndGetters) {
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  struct Case {
    double seconds;
    std::int64_t ns;
  };
  // Intervals beyond the 64-bit range of nanoseconds saturate instead of
  // wrapping (and a wrap to a negative value would silently give 2 s).
  for (Case c : {Case{2, 2'000'000'000}, Case{0.5, 500'000'000}, Case{0, 2'000'000'000},
                 Case{-3, 2'000'000'000}, Case{1e10, kMax}, Case{1e300, kMax},
                 Case{-1e300, 2'000'000'000},
                 // A tiny interval would spin a core: 0.1 s is the floor.
                 Case{1e-9, 100'000'000}, Case{0.05, 100'000'000}, Case{0.1, 100'000'000},
                 Case{0.2, 200'000'000}}) {
    SCOPED_TRACE(c.seconds);
    config_->PollInterval = c.seconds;
    // Dropping the watcher makes watcher() rebuild it from the changed config.
    watcher_.reset();
    EXPECT_EQ(watcher().currentInterval().count(), c.ns);
    watcher().SetInterval(c.seconds);
    EXPECT_EQ(watcher().currentInterval().count(), c.ns);
  }
  // Only the exact lowercase "two_way" is accepted; any other spelling gives "push".
  config_->SyncMode = "Two_Way";
  watcher_.reset();
  EXPECT_EQ(watcher().SyncMode(), "push");
  config_->SyncMode = "two_way";
  watcher_.reset();
  EXPECT_EQ(watcher().SyncMode(), "two_way");
  // Map sync is on when the config does not set SyncMapFiles.
  EXPECT_TRUE(watcher().MapSyncEnabled());
  config_->SyncMapFiles = false;
  watcher_.reset();
  EXPECT_FALSE(watcher().MapSyncEnabled());
}

// Runs the loop on its own thread; stops and joins it at the end.
class LoopRunner {
 public:
  // thread_ is declared after w_, so the reference is bound before the thread starts running
  // Start.
  explicit LoopRunner(Watcher& w) : w_(w), thread_([&w] { w.Start(); }) {}
  ~LoopRunner() {
    // Stop must make Start return, or the join hangs.
    w_.Stop();
    thread_.join();
  }

 private:
  Watcher& w_;
  std::thread thread_;
};

TEST_F(WatcherTest, LoopLogsItsStartScansAndUploadsOnLaterTicks) {
  // Asks for 0.05 s; the start log shows it raised to the 0.1 s floor.
  config_->PollInterval = 0.05;
  writeFile(save("Hero.d2s"), makeCharacter(64));
  Watcher& w = watcher();
  {
    LoopRunner loop(w);
    ASSERT_TRUE(reports_.waitFor("status 0 Synced Hero.d2s"));
  }
  // Exactly one upload of the unchanged save is expected.
  EXPECT_EQ(uploads().size(), 1u);
  const auto lines = log_.lines();
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines[0], "Watching directory: " + saves_ + " -> " + config_->URL +
                          " (poll interval: 0.1s, mode: push)");
  EXPECT_EQ(reports_.all().front(), "status 0 Watching for changes");
}

TEST_F(WatcherTest, PausedWatcherDoesNotScan) {
  writeFile(save("Hero.d2s"), makeCharacter(64));
  Watcher& w = watcher();
  LoopJobs& loop = w;  // this thread stands in for the loop's
  w.SetPaused(true);
  // Two scans while paused must upload nothing.
  loop.scanIfActive();
  loop.scanIfActive();
  EXPECT_TRUE(uploads().empty());
  w.SetPaused(false);
  // Two scans after resuming are expected to produce exactly one upload.
  loop.scanIfActive();
  loop.scanIfActive();
  EXPECT_EQ(uploads().size(), 1u);
}

TEST_F(WatcherTest, FolderChangeThroughTheQueueScansTheNewFolder) {
  // With a one-hour interval, no tick scans during the test.
  config_->PollInterval = 3600;  // only the change itself scans
  Watcher& w = watcher();
  const std::string other = tmp_.file("other");
  ::mkdir(other.c_str(), 0755);
  writeFile(other + "/Other.d2s", makeCharacter(64));
  LoopRunner loop(w);
  w.ChangeSavesDir(other);
  // A second change blocks only until the loop has taken the first.
  auto second = std::async(std::launch::async, [&] { w.ChangeSavesDir(saves_); });
  EXPECT_EQ(second.wait_for(std::chrono::seconds(20)), std::future_status::ready);
  // One status line per change; the folder ends at the second change's target.
  ASSERT_TRUE(reports_.waitFor("status 0 Saves folder changed", 2));
  EXPECT_EQ(w.SavesDir(), saves_);
  EXPECT_TRUE(log_.contains("Saves folder changed: " + saves_ + " -> " + other));
  EXPECT_TRUE(log_.contains("Saves folder changed: " + other + " -> " + saves_));
}

// ---- Settings ----

TEST_F(WatcherTest, SettingsChangesArePersistedAndReported) {
  Watcher& w = watcher();
  const std::string config_path = home_ + "/.config/vaultmere-agent/config.json";

  // Pausing reports state 1 but writes no config file.
  w.SetPaused(true);
  EXPECT_FALSE(fileExists(config_path));  // pausing is not saved
  EXPECT_EQ(reports_.all().back(), "status 1 Sync paused");
  w.SetPaused(false);
  EXPECT_EQ(reports_.all().back(), "status 0 Watching for changes");

  w.SetInterval(15);
  EXPECT_EQ(w.currentInterval().count(), 15'000'000'000);
  EXPECT_TRUE(log_.contains("Poll interval set to 15s"));
  // The new interval is both applied and saved to config.json.
  EXPECT_NE(readFileOrEmpty(config_path).find("\"poll_interval\": 15,"), std::string::npos);

  // The error and newer count set here are expected to be cleared by the mode changes below, which
  // report "newer 0" exactly once.
  w.setErr("X.d2s", "x");
  w.setNewer(4);
  w.SetSyncMode("two_way");
  EXPECT_EQ(w.SyncMode(), "two_way");
  EXPECT_TRUE(log_.contains("Sync mode set to two-way"));
  // Each of these strings must leave the mode at push and save "push".
  for (const char* mode : {"Two_Way", "two-way", "", "push"}) {
    SCOPED_TRACE(mode);
    w.SetSyncMode(mode);
    EXPECT_EQ(w.SyncMode(), "push");
    EXPECT_NE(readFileOrEmpty(config_path).find("\"sync_mode\": \"push\""), std::string::npos);
  }
  EXPECT_TRUE(log_.contains("Sync mode set to push-only"));
  EXPECT_EQ(reports_.all().back(), "status 0 Watching for changes");
  EXPECT_EQ(reports_.count("newer 0"), 1);

  w.setErr("__sidecar__A.d2s", "a");
  w.setErr("B.d2s", "b");
  w.SetMapSync(false);
  // With map sync off, the last report is B.d2s's error shown as state 2.
  EXPECT_EQ(reports_.all().back(), "status 2 b");
  EXPECT_TRUE(log_.contains("Sync map exploration disabled"));
  EXPECT_NE(readFileOrEmpty(config_path).find("\"sync_map_files\": false"), std::string::npos);
  w.SetMapSync(true);
  EXPECT_TRUE(log_.contains("Sync map exploration enabled"));

  w.SetToken("new&token");
  EXPECT_NE(readFileOrEmpty(config_path).find("new\\u0026token"), std::string::npos);
}

TEST_F(WatcherTest, StartAtLoginGoesThroughItsRoutines) {
  std::string enabled_with;
  bool fail_enable = false;
  std::string exec = "/Applications/Vaultmere Agent.app/Contents/MacOS/agent";
  // These seams are replaced before watcher() builds, so the watcher uses them.
  seams_.execPath = [&] { return Result<std::string>(exec); };
  seams_.enableLoginItem = [&](const std::string& p) -> Status {
    if (fail_enable) return fail("launchctl failed");
    enabled_with = p;
    return {};
  };
  seams_.disableLoginItem = []() -> Status { return {}; };
  seams_.loginItemTarget = [] { return std::string("/x/com.vaultmere.agent.plist"); };
  std::vector<std::string> shown;
  seams_.showMessage = [&](const std::string& m) -> Status {
    shown.push_back(m);
    return {};
  };
  Watcher& w = watcher();

  fail_enable = true;
  // A failing enable returns an error and leaves start-at-login off.
  EXPECT_FALSE(w.SetStartAtLogin(true).has_value());
  EXPECT_FALSE(w.StartAtLoginEnabled());

  fail_enable = false;
  ASSERT_TRUE(w.SetStartAtLogin(true).has_value());
  EXPECT_TRUE(w.StartAtLoginEnabled());
  EXPECT_EQ(enabled_with, "/Applications/Vaultmere Agent.app/Contents/MacOS/agent");
  EXPECT_TRUE(
      log_.contains("Start with system enabled \u2014 login item at /x/com.vaultmere.agent.plist"));
  ASSERT_TRUE(w.SetStartAtLogin(false).has_value());
  EXPECT_FALSE(w.StartAtLoginEnabled());
  EXPECT_TRUE(log_.contains("Start with system disabled \u2014 login item removed"));

  // A translocated copy never registers itself.
  enabled_with.clear();
  // A path under AppTranslocation must be refused before enableLoginItem runs, and the user is
  // shown a message exactly once.
  exec = "/private/var/folders/x/AppTranslocation/ABC/d/Agent.app/Contents/MacOS/agent";
  auto st = w.SetStartAtLogin(true);
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().message(), "cannot register a login item from a translocated path");
  EXPECT_TRUE(enabled_with.empty());
  EXPECT_FALSE(w.StartAtLoginEnabled());
  ASSERT_EQ(shown.size(), 1u);
  EXPECT_TRUE(
      shown[0].starts_with("macOS is running this app from a temporary read-only location.\n\n"));
}

TEST_F(WatcherTest, ConcurrentSettingsChangesBothReachTheFile) {
  Watcher& w = watcher();
  // Each round sets two different fields at once from two threads; the reloaded file must hold
  // both, so neither save may drop the other's change.
  for (int round = 0; round < 20; ++round) {
    const bool map = round % 2 == 0;
    const double secs = round % 2 == 0 ? 5 : 60;
    std::thread a([&] { w.SetMapSync(map); });
    std::thread b([&] { w.SetInterval(secs); });
    a.join();
    b.join();
    auto loaded = LoadConfig(home_ + "/.config/vaultmere-agent/config.json");
    ASSERT_TRUE(loaded.has_value());
    EXPECT_EQ(loaded->SyncMapFiles, std::optional<bool>(map));
    EXPECT_EQ(loaded->PollInterval, secs);
  }
}

TEST_F(WatcherTest, UnresolvableConfigPathStillChangesTheRunningAgent) {
  Watcher& w = watcher();
  // HOME is removed only after the watcher is built, so only the save step loses its path.
  ScopedEnv no_home = ScopedEnv::unset("HOME");
  w.SetInterval(5);
  EXPECT_EQ(w.currentInterval().count(), 5'000'000'000);
  int lines = 0;
  for (const auto& l : log_.lines()) lines += l.starts_with("Could not resolve config path: ");
  // The failure is logged exactly once, while the interval still changes in memory.
  EXPECT_EQ(lines, 1);
}

}  // namespace
}  // namespace vaultmere::testing
