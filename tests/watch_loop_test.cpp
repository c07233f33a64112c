// The watch loop: its start, its queues and its timers, seen through
// recording jobs.
#include "watch_loop.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "request_queues.hpp"
#include "test_util.hpp"

namespace vaultmere::testing {
namespace {

// Each job appends its name to a list under a lock and wakes waiters, so a test can wait for a
// state of the loop and then check the exact order of calls.
class RecordingJobs final : public LoopJobs {
 public:
  // A one-hour default keeps poll ticks from firing unless a test shortens it.
  std::chrono::nanoseconds interval = std::chrono::hours(1);
  bool two_way = false;
  // Called inside runPull, before it is recorded as done.
  std::function<void(int)> during_pull;

  void announce() override { record("announce"); }
  void scanIfActive() override { record("scan"); }
  [[nodiscard]] bool twoWay() const override { return two_way; }
  // "pull start" is recorded before during_pull runs, so a throwing pull leaves a start with no
  // matching "pull".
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
  // Returns false after 20 s without the predicate holding; callers assert on it.
  bool waitFor(const std::function<bool(const std::vector<std::string>&)>& pred) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, std::chrono::seconds(20), [&] { return pred(events_); });
  }

 private:
  // Notifies after releasing the lock, so woken waiters can take it at once.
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
  // loop_ is declared before thread_, so the loop is fully built before the thread starts to run
  // it.
  WatchLoopRunner(RequestQueues& q, LoopJobs& jobs, WatchLoop::Periods periods = {})
      : q_(q), loop_(q, jobs, periods), thread_([this] { loop_.run(); }) {}
  // Stopping the queues must make run return; otherwise the join would block.
  ~WatchLoopRunner() {
    q_.stop();
    thread_.join();
  }

 private:
  RequestQueues& q_;
  WatchLoop loop_;
  std::thread thread_;
};

// The runner's scope ends before events are compared, so the loop has stopped and the list can no
// longer grow.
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
    // Only the first pull throws, and the message has a newline to show how the log writes it.
    if (n == 1) throw std::runtime_error("out of\nmemory");
  };
  WatchLoopRunner loop(q, jobs);
  q.post(RequestQueues::Signal::pull);
  // The second signal is posted only after the first pull has started, so the two pulls cannot
  // merge.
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
  // Both periods are shorter than the wait, so their timers fire while the queues are kept busy.
  WatchLoopRunner loop(q, jobs, {std::chrono::milliseconds(50), std::chrono::milliseconds(80)});
  for (int round = 0; round < 5; ++round) {
    q.post(RequestQueues::Signal::pull);
    q.post(RequestQueues::Signal::manual_update_check);
    q.post(RequestQueues::Signal::update);
    q.postDir("/x");
    // Each round waits until every kind has run once more, so no kind is starved by the others or
    // by the 10 ms poll ticks.
    ASSERT_TRUE(jobs.waitFor([&](const auto& e) {
      return count(e, "pull") > round && count(e, "check") > round && count(e, "update") > round &&
             count(e, "dir /x") > round;
    }));
  }
  ASSERT_TRUE(jobs.waitFor([](const auto& e) {
    return count(e, "sync check") >= 2 && count(e, "update check") >= 3;  // one at start
  }));
}

}  // namespace
}  // namespace vaultmere::testing
