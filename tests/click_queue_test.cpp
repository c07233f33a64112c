#include "click_queue.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <map>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

namespace vaultmere {
namespace {

using namespace std::chrono_literals;

// Only a safety net: every wait below ends as soon as its event comes.
constexpr std::chrono::milliseconds kPatience = 30s;

// Waiters begin in table order, each one only once the queue shows it
// waiting; then the clicks are delivered in order, and a stop releases the
// waiters left.
TEST(ClickQueueTest, ClicksGoToTheFirstThreadWaitingOnTheItem) {
  const struct {
    const char* name;
    std::vector<std::vector<MenuItemId>> waiters;
    std::vector<MenuItemId> clicks;
    std::vector<bool> delivered;
    std::vector<std::optional<MenuItemId>> got;
  } kCases[] = {
      {"the item waited on", {{1, 2}}, {2}, {true}, {2}},
      {"nobody waits on the item: dropped", {{1}}, {3, 1}, {false, true}, {1}},
      {"one click per wait", {{1}}, {1, 1}, {true, false}, {1}},
      {"first come, first served", {{1}, {1, 2}}, {1, 2}, {true, true}, {1, 2}},
      {"a later waiter gets what the first does not wait on",
       {{1}, {2}},
       {2},
       {true},
       {std::nullopt, 2}},
      {"no waiter: every click dropped", {}, {1, 2}, {false, false}, {}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    ClickQueue queue;
    std::vector<std::future<std::optional<MenuItemId>>> results;
    std::map<MenuItemId, int> waits;
    for (const std::vector<MenuItemId>& items : c.waiters) {
      results.push_back(
          std::async(std::launch::async, [&queue, &items] { return queue.wait(items); }));
      for (MenuItemId id : items) ++waits[id];
      ASSERT_TRUE(queue.awaitWaiter(items.front(), kPatience, waits[items.front()]));
    }
    std::vector<bool> delivered;
    for (MenuItemId id : c.clicks) delivered.push_back(queue.deliver(id));
    EXPECT_EQ(delivered, c.delivered);
    EXPECT_TRUE(queue.stop());
    std::vector<std::optional<MenuItemId>> got;
    for (auto& r : results) got.push_back(r.get());
    EXPECT_EQ(got, c.got);
  }
}

TEST(ClickQueueTest, StopReleasesWaitersOnceAndForAll) {
  ClickQueue queue;
  const std::vector<MenuItemId> items = {7};
  auto waiter = std::async(std::launch::async, [&] { return queue.wait(items); });
  ASSERT_TRUE(queue.awaitWaiter(7, kPatience));
  EXPECT_TRUE(queue.waiting(7));
  EXPECT_FALSE(queue.waiting(8));

  EXPECT_TRUE(queue.stop());
  EXPECT_EQ(waiter.get(), std::nullopt);
  EXPECT_TRUE(queue.stopped());
  EXPECT_FALSE(queue.stop()) << "only the first stop counts";
  EXPECT_EQ(queue.wait(items), std::nullopt) << "a wait after the stop returns at once";
  EXPECT_FALSE(queue.deliver(7));
  EXPECT_FALSE(queue.waiting(7));
  EXPECT_EQ(queue.awaitWaiter(7, kPatience), std::nullopt);
}

// The report a test or a facility's input loop relies on: the count of waits
// grows when a thread comes back after a click, and the hook runs once the
// new waiter can already take a click.
TEST(ClickQueueTest, ReportsWhoWaitsAndWhenAWaitBegins) {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<bool> seen_waiting;  // what the hook saw, in order
  ClickQueue queue([&] {
    bool waiting = queue.waiting(1);
    std::lock_guard lock(mu);
    seen_waiting.push_back(waiting);
    cv.notify_all();
  });
  auto hookRan = [&](std::size_t times) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, kPatience, [&] { return seen_waiting.size() >= times; });
  };
  EXPECT_EQ(queue.waits(1), 0);
  EXPECT_FALSE(queue.waiting(1));
  EXPECT_EQ(queue.awaitWaiter(1, 1ms), std::nullopt) << "nobody waits";

  // A dispatcher like the tray's: it handles one click, then waits again.
  const std::vector<MenuItemId> items = {1, 2};
  std::atomic<int> handled{0};
  std::thread dispatcher([&] {
    while (queue.wait(items)) ++handled;
  });
  for (int round = 1; round <= 3; ++round) {
    SCOPED_TRACE(round);
    ASSERT_EQ(queue.awaitWaiter(1, kPatience, round), round);
    EXPECT_EQ(queue.waits(2), round);
    ASSERT_TRUE(hookRan(static_cast<std::size_t>(round)));
    ASSERT_TRUE(queue.deliver(round % 2 == 0 ? 2 : 1));
  }
  ASSERT_TRUE(queue.awaitWaiter(1, kPatience, 4));
  EXPECT_EQ(handled, 3);
  ASSERT_TRUE(hookRan(4));
  queue.stop();
  dispatcher.join();
  std::lock_guard lock(mu);
  EXPECT_EQ(seen_waiting, std::vector<bool>(4, true)) << "the hook runs once the wait has begun";
}

// Several threads waiting on shared items while one thread delivers: every
// click taken reaches exactly one waiter. Most useful under ThreadSanitizer.
TEST(ClickQueueTest, EveryTakenClickReachesExactlyOneWaiter) {
  ClickQueue queue;
  const std::vector<MenuItemId> items = {0, 1, 2};
  std::atomic<int> received{0};
  std::vector<std::thread> waiters;
  for (int t = 0; t < 4; ++t) {
    waiters.emplace_back([&] {
      while (queue.wait(items)) ++received;
    });
  }
  int taken = 0;
  for (int n = 0; n < 2000; ++n) {
    const MenuItemId id = n % 3;
    ASSERT_TRUE(queue.awaitWaiter(id, kPatience));
    if (queue.deliver(id)) ++taken;
  }
  queue.stop();
  for (std::thread& t : waiters) t.join();
  EXPECT_EQ(taken, 2000) << "one deliverer: a thread found waiting is still waiting";
  EXPECT_EQ(received, taken);
}

}  // namespace
}  // namespace vaultmere
