// The watcher's registry, reports, queues, loop and settings.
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
  w.noteTransfer();    // outside any section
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
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  struct Case {
    double seconds;
    std::int64_t ns;
  };
  // Intervals beyond the 64-bit range of nanoseconds saturate instead of
  // wrapping (and a wrap to a negative value would silently give 2 s).
  for (Case c : {Case{2, 2'000'000'000}, Case{0.5, 500'000'000}, Case{0, 2'000'000'000},
                 Case{-3, 2'000'000'000}, Case{1e10, kMax}, Case{1e300, kMax},
                 Case{-1e300, 2'000'000'000}}) {
    SCOPED_TRACE(c.seconds);
    config_->PollInterval = c.seconds;
    watcher_.reset();
    EXPECT_EQ(watcher().currentInterval().count(), c.ns);
    watcher().SetInterval(c.seconds);
    EXPECT_EQ(watcher().currentInterval().count(), c.ns);
  }
  config_->SyncMode = "Two_Way";
  watcher_.reset();
  EXPECT_EQ(watcher().SyncMode(), "push");
  config_->SyncMode = "two_way";
  watcher_.reset();
  EXPECT_EQ(watcher().SyncMode(), "two_way");
  EXPECT_TRUE(watcher().MapSyncEnabled());
  config_->SyncMapFiles = false;
  watcher_.reset();
  EXPECT_FALSE(watcher().MapSyncEnabled());
}

TEST(StatusBoardTest, NormalReportsWhilePausedKeepThePausedStatus) {
  StatusBoard board;
  std::vector<std::string> shown;
  board.setStatusFunc([&](State s, const std::string& text) {
    shown.push_back(std::to_string(static_cast<int>(s)) + " " + text);
  });
  board.setPaused(true);
  board.status(StateNormal, "Watching for changes");  // e.g. after switching to push only
  board.status(StateNormal, "Saves folder changed");
  board.setErr("X.d2s", "x");
  board.clearErr("X.d2s");
  board.setPaused(false);
  board.status(StateNormal, "Watching for changes");
  EXPECT_EQ(shown, (std::vector<std::string>{"1 Sync paused", "1 Sync paused", "2 x",
                                             "1 Sync paused", "0 Watching for changes"}));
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

TEST_F(WatcherTest, LoopLogsItsStartScansAndUploadsOnLaterTicks) {
  config_->PollInterval = 0.05;
  writeFile(save("Hero.d2s"), makeCharacter(64));
  Watcher& w = watcher();
  {
    LoopRunner loop(w);
    ASSERT_TRUE(reports_.waitFor("status 0 Synced Hero.d2s"));
  }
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
  loop.scanIfActive();
  loop.scanIfActive();
  EXPECT_TRUE(uploads().empty());
  w.SetPaused(false);
  loop.scanIfActive();
  loop.scanIfActive();
  EXPECT_EQ(uploads().size(), 1u);
}

TEST_F(WatcherTest, FolderChangeThroughTheQueueScansTheNewFolder) {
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
  ASSERT_TRUE(reports_.waitFor("status 0 Saves folder changed", 2));
  EXPECT_EQ(w.SavesDir(), saves_);
  EXPECT_TRUE(log_.contains("Saves folder changed: " + saves_ + " -> " + other));
  EXPECT_TRUE(log_.contains("Saves folder changed: " + other + " -> " + saves_));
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
    EXPECT_EQ(w.SyncMode(), "push");
    EXPECT_NE(readFileOrEmpty(config_path).find("\"sync_mode\": \"push\""), std::string::npos);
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
  std::string enabled_with;
  bool fail_enable = false;
  std::string exec = "/Applications/Vaultmere Agent.app/Contents/MacOS/agent";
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

// The loop's start, its queues and its timers, seen through recording jobs.
class RecordingJobs final : public LoopJobs {
 public:
  std::chrono::nanoseconds interval = std::chrono::hours(1);
  bool two_way = false;
  // Called inside runPull, before it is recorded as done.
  std::function<void(int)> during_pull;

  void announce() override { record("announce"); }
  void scanIfActive() override { record("scan"); }
  [[nodiscard]] bool twoWay() const override { return two_way; }
  void runPull() override {
    const int n = ++pulls_;
    record("pull start");
    if (during_pull) during_pull(n);
    record("pull");
  }
  void runUpdate() override { record("update"); }
  void runManualCheck() override { record("check"); }
  void periodicSyncCheck() override { record("sync check"); }
  void checkForUpdate() override { record("update check"); }
  bool applyDirChange(const std::string& path) override {
    record("dir " + path);
    return false;
  }
  [[nodiscard]] std::chrono::nanoseconds currentInterval() const override { return interval; }
  void idle() override {}

  std::vector<std::string> events() {
    std::lock_guard lock(mu_);
    return events_;
  }
  bool waitFor(const std::function<bool(const std::vector<std::string>&)>& pred) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, std::chrono::seconds(20), [&] { return pred(events_); });
  }

 private:
  void record(const std::string& what) {
    {
      std::lock_guard lock(mu_);
      events_.push_back(what);
    }
    cv_.notify_all();
  }
  std::atomic<int> pulls_{0};
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> events_;
};

int count(const std::vector<std::string>& v, const std::string& what) {
  return static_cast<int>(std::count(v.begin(), v.end(), what));
}

// Runs a WatchLoop on its own thread; stops and joins it at the end.
class WatchLoopRunner {
 public:
  WatchLoopRunner(RequestQueues& q, LoopJobs& jobs, WatchLoop::Periods periods = {})
      : q_(q), loop_(q, jobs, periods), thread_([this] { loop_.run(); }) {}
  ~WatchLoopRunner() {
    q_.stop();
    thread_.join();
  }

 private:
  RequestQueues& q_;
  WatchLoop loop_;
  std::thread thread_;
};

TEST(WatchLoopTest, TwoWayStartScansChecksForUpdatesThenPullsBeforeTheFirstTick) {
  RequestQueues q;
  RecordingJobs jobs;
  jobs.two_way = true;
  {
    WatchLoopRunner loop(q, jobs);
    ASSERT_TRUE(jobs.waitFor([](const auto& e) { return count(e, "pull") == 1; }));
  }
  EXPECT_EQ(jobs.events(),
            (std::vector<std::string>{"announce", "scan", "update check", "pull start", "pull"}));
}

TEST(WatchLoopTest, AThrowingJobIsLoggedAndTheLoopGoesOn) {
  LogCapture log;
  RequestQueues q;
  RecordingJobs jobs;
  jobs.during_pull = [](int n) {
    if (n == 1) throw std::runtime_error("out of\nmemory");
  };
  WatchLoopRunner loop(q, jobs);
  q.post(RequestQueues::Signal::pull);
  ASSERT_TRUE(jobs.waitFor([](const auto& e) { return count(e, "pull start") == 1; }));
  q.post(RequestQueues::Signal::pull);
  ASSERT_TRUE(jobs.waitFor([](const auto& e) { return count(e, "pull") == 1; }));
  EXPECT_EQ(count(jobs.events(), "pull start"), 2);
  EXPECT_TRUE(log.contains("Pull failed: out of\\nmemory"))
      << ::testing::PrintToString(log.lines());
}

TEST(WatchLoopTest, EveryReadyKindIsServedWhateverElseIsWaiting) {
  RequestQueues q;
  RecordingJobs jobs;
  jobs.interval = std::chrono::milliseconds(10);  // poll ticks are always ready too
  WatchLoopRunner loop(q, jobs, {std::chrono::milliseconds(50), std::chrono::milliseconds(80)});
  for (int round = 0; round < 5; ++round) {
    q.post(RequestQueues::Signal::pull);
    q.post(RequestQueues::Signal::manual_update_check);
    q.post(RequestQueues::Signal::update);
    q.postDir("/x");
    ASSERT_TRUE(jobs.waitFor([&](const auto& e) {
      return count(e, "pull") > round && count(e, "check") > round && count(e, "update") > round &&
             count(e, "dir /x") > round;
    }));
  }
  ASSERT_TRUE(jobs.waitFor([](const auto& e) {
    return count(e, "sync check") >= 2 && count(e, "update check") >= 3;  // one at start
  }));
}

TEST(RequestQueuesTest, ReadyEventsAndThePick) {
  const auto t0 = LoopClock::now();
  const auto past = t0 - std::chrono::seconds(1);
  const auto future = t0 + std::chrono::hours(1);
  struct Case {
    const char* name;
    Deadlines deadlines;
    Slots slots;
    std::vector<Event> expected;
  };
  const Case cases[] = {
      {"nothing", {future, future, future}, {}, {}},
      {"poll tick", {past, future, future}, {}, {Event::poll}},
      {"timers", {future, past, t0}, {}, {Event::sync_check, Event::update_check}},
      {"requests",
       {future, future, future},
       {.restart_poll = true, .pull = true, .update = true, .manual_update_check = true, .change_dir = true},
       {Event::pull, Event::update, Event::manual_update_check, Event::change_dir, Event::restart_poll}},
      {"everything",
       {past, past, past},
       {.restart_poll = true, .pull = true, .update = true, .manual_update_check = true, .change_dir = true},
       {Event::poll, Event::pull, Event::update, Event::manual_update_check, Event::change_dir, Event::sync_check,
        Event::update_check, Event::restart_poll}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const ReadyEvents r = ready(t0, c.deadlines, c.slots);
    ASSERT_EQ(r.count, c.expected.size());
    // Every ready event is reachable by the draw, and nothing else is.
    for (std::size_t draw = 0; draw < r.count; ++draw) {
      EXPECT_EQ(pick(r, draw), c.expected[draw]);
      EXPECT_EQ(pick(r, draw + r.count), c.expected[draw]);
    }
  }
}

TEST(RequestQueuesTest, EachQueueHoldsOneItemAndPostsNeverBlock) {
  RequestQueues q;
  for (int i = 0; i < 3; ++i) {  // e.g. clicks while a pull runs
    q.post(RequestQueues::Signal::pull);
    q.post(RequestQueues::Signal::manual_update_check);
    q.post(RequestQueues::Signal::update);
    q.post(RequestQueues::Signal::restart_poll);
  }
  q.postDir("/a");
  const auto far = LoopClock::now() + std::chrono::hours(1);
  const Deadlines waiting{far, far, far};
  std::vector<Event> taken;
  for (int i = 0; i < 5; ++i) {
    auto t = q.next(waiting, [](std::size_t) { return std::size_t{0}; });
    ASSERT_TRUE(t.has_value());
    taken.push_back(t->event);
    if (t->event == Event::change_dir) {
      EXPECT_EQ(t->dir, "/a");
    }
  }
  EXPECT_EQ(taken, (std::vector<Event>{Event::pull, Event::update, Event::manual_update_check, Event::change_dir,
                                       Event::restart_poll}));
  // Nothing else is queued: with the poll tick due, it is the only choice.
  std::size_t choices = 0;
  auto t = q.next(Deadlines{LoopClock::now(), far, far}, [&](std::size_t n) {
    choices = n;
    return std::size_t{0};
  });
  ASSERT_TRUE(t.has_value());
  EXPECT_EQ(t->event, Event::poll);
  EXPECT_EQ(choices, 1u);
  q.stop();
  EXPECT_FALSE(q.next(waiting, [](std::size_t) { return std::size_t{0}; }).has_value());
}

}  // namespace
}  // namespace vaultmere::testing
