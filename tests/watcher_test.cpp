// The watcher's registry, reports, queues, loop and settings.
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <future>
#include <thread>

#include "watcher_fixture.hpp"

namespace vaultmere::testing {
namespace {

using WatcherTest = WatcherFixture;

TEST_F(WatcherTest, NormalReportsGiveWayToRegisteredErrors) {
  Watcher& w = watcher();
  w.status(StateNormal, "Synced Hero.d2s");
  w.setErr("__manifest__", "Cannot reach server for pull");
  w.status(StateNormal, "Synced Hero.d2s");
  w.setErr("Hero.d2s", "Pull failed");
  w.status(StateNormal, "Synced Hero.d2s");
  w.status(StatePaused, "Sync paused");  // passes unchanged
  w.setErr("Hero.d2s", "Pull failed");   // same again still reports
  w.clearErr("nope");                    // not registered: nothing
  w.clearErr("Hero.d2s");
  w.SetPaused(true);
  w.clearErrs();  // last error gone while paused: resting state is paused
  EXPECT_EQ(reports_.all(), (std::vector<std::string>{
                                "status 0 Synced Hero.d2s",
                                "status 2 Cannot reach server for pull",
                                "status 2 Cannot reach server for pull",
                                "status 2 2 pending sync errors \u2014 see log",
                                "status 2 2 pending sync errors \u2014 see log",
                                "status 1 Sync paused",
                                "status 2 2 pending sync errors \u2014 see log",
                                "status 2 Cannot reach server for pull",
                                "status 1 Sync paused",
                                "status 1 Sync paused",
                            }));
}

TEST_F(WatcherTest, ClearErrsFuncReportsOnceAfterAllRemovals) {
  Watcher& w = watcher();
  w.setErr("__sidecar__A.d2s", "a");
  w.setErr("__sidecar__B.d2s", "b");
  w.setErr("C.d2s", "c");
  reports_.clear();
  w.clearErrsFunc([](const std::string& k) { return k.starts_with("__sidecar__"); });
  w.clearErrsFunc([](const std::string& k) { return k.starts_with("__sidecar__"); });
  EXPECT_EQ(reports_.all(), (std::vector<std::string>{"status 2 c"}));
}

TEST_F(WatcherTest, NewerCountIsReportedOnlyWhenItChanges) {
  Watcher& w = watcher();
  w.setNewer(3);
  w.setNewer(3);
  w.setNewer(0);
  w.setNewer(0);  // 0 is the starting value
  EXPECT_EQ(reports_.all(), (std::vector<std::string>{"newer 3", "newer 0"}));
}

TEST_F(WatcherTest, TransferSectionsShowActivityOnlyForRealTransfers) {
  Watcher& w = watcher();
  w.noteTransfer();  // outside any section
  w.leaveTransfers();  // no section open
  w.enterTransfers();
  w.leaveTransfers();  // nothing transferred
  EXPECT_TRUE(reports_.all().empty());
  w.enterTransfers();
  w.enterTransfers();
  w.noteTransfer();
  w.noteTransfer();
  w.leaveTransfers();  // inner section: still on
  EXPECT_EQ(reports_.all(), (std::vector<std::string>{"activity on"}));
  w.leaveTransfers();
  EXPECT_EQ(reports_.all(), (std::vector<std::string>{"activity on", "activity off"}));
}

TEST_F(WatcherTest, IntervalAndGetters) {
  struct Case {
    double seconds;
    std::int64_t ns;
  };
  for (Case c : {Case{2, 2'000'000'000}, Case{0.5, 500'000'000}, Case{0, 2'000'000'000},
                 Case{-3, 2'000'000'000}}) {
    SCOPED_TRACE(c.seconds);
    config_->PollInterval = c.seconds;
    watcher_.reset();
    EXPECT_EQ(watcher().currentInterval().count(), c.ns);
  }
  config_->SyncMode = "Two_Way";
  EXPECT_EQ(watcher().SyncMode(), "push");
  config_->SyncMode = "two_way";
  EXPECT_EQ(watcher().SyncMode(), "two_way");
  EXPECT_TRUE(watcher().MapSyncEnabled());
  config_->SyncMapFiles = false;
  EXPECT_FALSE(watcher().MapSyncEnabled());
}

// Runs the loop on its own thread; stops and joins it at the end.
class LoopRunner {
 public:
  explicit LoopRunner(Watcher& w) : w_(w), thread_([&w] { w.Start(); }) {}
  ~LoopRunner() {
    w_.Stop();
    thread_.join();
  }

 private:
  Watcher& w_;
  std::thread thread_;
};

// Waits (bounded) until the predicate holds.
template <typename Pred>
bool eventually(Pred pred) {
  for (int i = 0; i < 1000; ++i) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return pred();
}

TEST_F(WatcherTest, LoopLogsItsStartScansAndUploadsOnLaterTicks) {
  config_->PollInterval = 0.05;
  writeFile(save("Hero.d2s"), makeCharacter(64));
  Watcher& w = watcher();
  {
    LoopRunner loop(w);
    ASSERT_TRUE(eventually([&] { return uploads().size() == 1; }));
  }
  const auto lines = log_.lines();
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines[0], "Watching directory: " + saves_ + " -> " + config_->URL +
                          " (poll interval: 0.1s, mode: push)");
  EXPECT_EQ(reports_.all().front(), "status 0 Watching for changes");
}

TEST_F(WatcherTest, PausedLoopDoesNotScan) {
  config_->PollInterval = 0.02;
  writeFile(save("Hero.d2s"), makeCharacter(64));
  Watcher& w = watcher();
  w.SetPaused(true);
  {
    LoopRunner loop(w);
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_TRUE(uploads().empty());
    w.SetPaused(false);
    ASSERT_TRUE(eventually([&] { return uploads().size() == 1; }));
  }
}

TEST_F(WatcherTest, FolderChangeThroughTheQueueScansTheNewFolder) {
  config_->PollInterval = 3600;  // only the change itself scans
  Watcher& w = watcher();
  const std::string other = tmp_.file("other");
  ::mkdir(other.c_str(), 0755);
  writeFile(other + "/Other.d2s", makeCharacter(64));
  LoopRunner loop(w);
  w.ChangeSavesDir(other);
  ASSERT_TRUE(eventually([&] { return w.SavesDir() == other; }));
  // A second change blocks only until the loop has taken the first.
  auto second = std::async(std::launch::async, [&] { w.ChangeSavesDir(saves_); });
  EXPECT_EQ(second.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  ASSERT_TRUE(eventually([&] { return w.SavesDir() == saves_; }));
}

TEST_F(WatcherTest, RequestsNeverBlock) {
  Watcher& w = watcher();  // no loop running: every slot fills once and stays full
  for (int i = 0; i < 3; ++i) {
    w.RequestPull();
    w.RequestCheck();
    w.RequestUpdate();
    w.wake();
  }
  SUCCEED();
}

// ---- Settings ----

TEST_F(WatcherTest, SettingsChangesArePersistedAndReported) {
  Watcher& w = watcher();
  const std::string config_path = home_ + "/.config/vaultmere-agent/config.json";

  w.SetPaused(true);
  EXPECT_FALSE(fileExists(config_path));  // pausing is not saved
  EXPECT_EQ(reports_.all().back(), "status 1 Sync paused");
  w.SetPaused(false);
  EXPECT_EQ(reports_.all().back(), "status 0 Watching for changes");

  w.SetInterval(15);
  EXPECT_EQ(w.currentInterval().count(), 15'000'000'000);
  EXPECT_TRUE(log_.contains("Poll interval set to 15s"));
  EXPECT_NE(readFileOrEmpty(config_path).find("\"poll_interval\": 15,"), std::string::npos);

  w.setErr("X.d2s", "x");
  w.setNewer(4);
  w.SetSyncMode("two_way");
  EXPECT_EQ(w.SyncMode(), "two_way");
  EXPECT_TRUE(log_.contains("Sync mode set to two-way"));
  for (const char* mode : {"Two_Way", "two-way", "", "push"}) {
    SCOPED_TRACE(mode);
    w.SetSyncMode(mode);
    EXPECT_EQ(w.configCopy().SyncMode, "push");
  }
  EXPECT_TRUE(log_.contains("Sync mode set to push-only"));
  EXPECT_EQ(reports_.all().back(), "status 0 Watching for changes");
  EXPECT_EQ(reports_.count("newer 0"), 1);

  w.setErr("__sidecar__A.d2s", "a");
  w.setErr("B.d2s", "b");
  w.SetMapSync(false);
  EXPECT_EQ(reports_.all().back(), "status 2 b");
  EXPECT_TRUE(log_.contains("Sync map exploration disabled"));
  EXPECT_NE(readFileOrEmpty(config_path).find("\"sync_map_files\": false"), std::string::npos);
  w.SetMapSync(true);
  EXPECT_TRUE(log_.contains("Sync map exploration enabled"));

  w.SetToken("new&token");
  EXPECT_NE(readFileOrEmpty(config_path).find("new\\u0026token"), std::string::npos);
}

TEST_F(WatcherTest, StartAtLoginGoesThroughItsRoutines) {
  Watcher& w = watcher();
  std::string enabled_with;
  bool fail_enable = false;
  w.execPath = [] { return Result<std::string>("/Applications/Vaultmere Agent.app/Contents/MacOS/agent"); };
  w.enableLoginItem = [&](const std::string& p) -> Status {
    if (fail_enable) return fail("launchctl failed");
    enabled_with = p;
    return {};
  };
  w.disableLoginItem = []() -> Status { return {}; };
  w.loginItemTarget = [] { return std::string("/x/com.vaultmere.agent.plist"); };
  std::vector<std::string> shown;
  w.showMessage = [&](const std::string& m) -> Status {
    shown.push_back(m);
    return {};
  };

  fail_enable = true;
  EXPECT_FALSE(w.SetStartAtLogin(true).has_value());
  EXPECT_FALSE(w.StartAtLoginEnabled());

  fail_enable = false;
  ASSERT_TRUE(w.SetStartAtLogin(true).has_value());
  EXPECT_TRUE(w.StartAtLoginEnabled());
  EXPECT_EQ(enabled_with, "/Applications/Vaultmere Agent.app/Contents/MacOS/agent");
  EXPECT_TRUE(log_.contains(
      "Start with system enabled \u2014 login item at /x/com.vaultmere.agent.plist"));
  ASSERT_TRUE(w.SetStartAtLogin(false).has_value());
  EXPECT_FALSE(w.StartAtLoginEnabled());
  EXPECT_TRUE(log_.contains("Start with system disabled \u2014 login item removed"));

  // A translocated copy never registers itself.
  enabled_with.clear();
  w.execPath = [] {
    return Result<std::string>("/private/var/folders/x/AppTranslocation/ABC/d/Agent.app/Contents/MacOS/agent");
  };
  auto st = w.SetStartAtLogin(true);
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().message(), "cannot register a login item from a translocated path");
  EXPECT_TRUE(enabled_with.empty());
  EXPECT_FALSE(w.StartAtLoginEnabled());
  ASSERT_EQ(shown.size(), 1u);
  EXPECT_TRUE(shown[0].starts_with("macOS is running this app from a temporary read-only location.\n\n"));
}

TEST_F(WatcherTest, ConcurrentSettingsChangesBothReachTheFile) {
  Watcher& w = watcher();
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
  ScopedEnv no_home = ScopedEnv::unset("HOME");
  w.SetInterval(5);
  EXPECT_EQ(w.currentInterval().count(), 5'000'000'000);
  int lines = 0;
  for (const auto& l : log_.lines()) lines += l.starts_with("Could not resolve config path: ");
  EXPECT_EQ(lines, 1);
}

}  // namespace
}  // namespace vaultmere::testing

namespace vaultmere::testing {
namespace {

// The loop's handling of its queues and timers, seen through the handlers it runs.
class WatcherLoopTest : public WatcherFixture {
 protected:
  // Appends what ran, in order.
  void record(const std::string& what) {
    std::lock_guard lock(mu_);
    events_.push_back(what);
    cv_.notify_all();
  }
  std::vector<std::string> events() {
    std::lock_guard lock(mu_);
    return events_;
  }
  bool waitFor(const std::function<bool(const std::vector<std::string>&)>& pred) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, std::chrono::seconds(20), [&] { return pred(events_); });
  }
  static int count(const std::vector<std::string>& v, const std::string& what) {
    return static_cast<int>(std::count(v.begin(), v.end(), what));
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> events_;
};

TEST_F(WatcherLoopTest, TwoWayStartScansChecksForUpdatesThenPullsBeforeTheFirstTick) {
  config_->SyncMode = "two_way";
  config_->PollInterval = 3600;
  writeFile(save("Hero.d2s"), makeCharacter(64));
  Watcher& w = watcher();
  w.observers.checkForUpdate = [&] { record("update check"); };
  w.observers.runPull = [&] { record("pull"); };
  w.SetStatusFunc([&](State, const std::string& text) { record("status " + text); });
  {
    LoopRunner loop(w);
    ASSERT_TRUE(waitFor([](const auto& e) { return count(e, "pull") == 1; }));
  }
  EXPECT_EQ(events(), (std::vector<std::string>{"status Watching for changes", "update check",
                                                "pull"}));
  EXPECT_EQ(w.pending().size(), 1u);  // the first scan ran before the update check
}

TEST_F(WatcherLoopTest, RequestsPostedDuringABusyHandlerGiveOneFurtherRun) {
  config_->PollInterval = 3600;
  Watcher& w = watcher();
  std::mutex gate;
  gate.lock();  // held until the test lets the first pull finish
  w.observers.runPull = [&] {
    record("pull");
    if (count(events(), "pull") == 1) {
      std::lock_guard wait(gate);
    }
  };
  LoopRunner loop(w);
  w.RequestPull();
  ASSERT_TRUE(waitFor([](const auto& e) { return count(e, "pull") == 1; }));
  for (int i = 0; i < 3; ++i) w.RequestPull();  // the menu clicked three more times
  gate.unlock();
  ASSERT_TRUE(waitFor([](const auto& e) { return count(e, "pull") == 2; }));
  // Nothing further is queued: a short extra wait sees no third pull.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(count(events(), "pull"), 2);
}

TEST_F(WatcherLoopTest, EveryReadyKindIsServedWhateverElseIsWaiting) {
  config_->PollInterval = 0.01;  // poll ticks are always ready too
  Watcher& w = watcher();
  w.setTimerPeriods(std::chrono::milliseconds(50), std::chrono::milliseconds(80));
  w.observers.runPull = [&] { record("pull"); };
  w.observers.runManualCheck = [&] { record("check"); };
  w.observers.runUpdate = [&] { record("update"); };
  w.observers.periodicSyncCheck = [&] { record("sync check"); };
  w.observers.checkForUpdate = [&] { record("update check"); };
  LoopRunner loop(w);
  for (int round = 0; round < 5; ++round) {
    w.RequestPull();
    w.RequestCheck();
    w.RequestUpdate();
    ASSERT_TRUE(waitFor([&](const auto& e) {
      return count(e, "pull") > round && count(e, "check") > round && count(e, "update") > round;
    }));
  }
  ASSERT_TRUE(waitFor([](const auto& e) {
    return count(e, "sync check") >= 2 && count(e, "update check") >= 3;  // one at start
  }));
}

}  // namespace
}  // namespace vaultmere::testing
