// The click queues of a menu's items, as the macOS menu bar hands clicks out:
// a click reaches an item only while some thread waits on that item, the
// thread that began waiting first takes it, and with nobody waiting the click
// is dropped. Every menu-bar facility uses this one rule.
//
// All operations may be called from any thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <list>
#include <map>
#include <mutex>
#include <optional>
#include <span>

#include "menubar.hpp"

namespace vaultmere {

class ClickQueue {
 public:
  // `on_wait_begun`, when given, runs each time a thread begins to wait, on
  // that thread and without the queue's lock held, so a facility's input loop
  // can wake up and look at `waits`. It must not call `wait`.
  explicit ClickQueue(std::function<void()> on_wait_begun = {});

  ClickQueue(const ClickQueue&) = delete;
  ClickQueue& operator=(const ClickQueue&) = delete;

  // Blocks until one of `items` is delivered and returns it; absent once the
  // queue has stopped (at once when it already has). A click handed over just
  // before the stop still counts.
  [[nodiscard]] std::optional<MenuItemId> wait(std::span<const MenuItemId> items);

  // Hands a click on `item` to the thread that began waiting on it first;
  // false when nobody waits on it now, and the click is dropped.
  bool deliver(MenuItemId item);

  // Releases every waiter and makes later waits return at once. True for the
  // call that stopped the queue, false for any later one.
  bool stop();
  [[nodiscard]] bool stopped() const;

  // Whether some thread waits on `item` at this moment.
  [[nodiscard]] bool waiting(MenuItemId item) const;
  // How many waits on `item` have begun since the queue was made. A count
  // that has grown past an earlier reading means a thread came back to wait
  // again, for example a dispatcher that has finished handling a click.
  [[nodiscard]] int waits(MenuItemId item) const;

  // Blocks until a thread waits on `item` and at least `min_waits` waits on
  // it have begun, and returns the count of waits begun then; absent when
  // the limit passes or the queue stops first. With the count from an earlier
  // call plus one, it waits for the waiter to come back after a click.
  [[nodiscard]] std::optional<int> awaitWaiter(MenuItemId item, std::chrono::milliseconds limit,
                                               int min_waits = 1);

 private:
  struct Waiter {
    std::span<const MenuItemId> items;
    std::optional<MenuItemId> clicked;
  };

  // The waiter a click on `item` goes to now, if any. Called with `mu_` held.
  Waiter* firstWaiterLocked(MenuItemId item) const;

  const std::function<void()> on_wait_begun_;

  mutable std::mutex mu_;  // guards everything below
  // Wakes waiters (a click or the stop) and `awaitWaiter` (a new wait).
  std::condition_variable cv_;
  bool stopped_ = false;
  std::list<Waiter*> waiters_;       // in the order they began waiting
  std::map<MenuItemId, int> waits_;  // waits begun, by item
};

}  // namespace vaultmere
