#include "click_queue.hpp"

#include <algorithm>
#include <utility>

namespace vaultmere {

ClickQueue::ClickQueue(std::function<void()> on_wait_begun)
    : on_wait_begun_(std::move(on_wait_begun)) {}

std::optional<MenuItemId> ClickQueue::wait(std::span<const MenuItemId> items) {
  Waiter waiter{items, std::nullopt};
  {
    std::lock_guard lock(mu_);
    if (stopped_) return std::nullopt;
    waiters_.push_back(&waiter);
    for (MenuItemId id : items) ++waits_[id];
  }
  cv_.notify_all();
  // Outside the lock: the hook may take the facility's own locks. A click
  // delivered meanwhile is kept in `waiter` and not lost.
  if (on_wait_begun_) on_wait_begun_();

  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return waiter.clicked.has_value() || stopped_; });
  // Leave the queue either way, so no later click is handed to a waiter
  // that has gone.
  std::erase(waiters_, &waiter);
  return waiter.clicked;
}

bool ClickQueue::deliver(MenuItemId item) {
  {
    std::lock_guard lock(mu_);
    Waiter* first = firstWaiterLocked(item);
    if (first == nullptr) return false;  // dropped, as the macOS menu bar drops it
    first->clicked = item;
  }
  cv_.notify_all();
  return true;
}

bool ClickQueue::stop() {
  {
    std::lock_guard lock(mu_);
    if (stopped_) return false;
    stopped_ = true;
  }
  cv_.notify_all();
  return true;
}

bool ClickQueue::stopped() const {
  std::lock_guard lock(mu_);
  return stopped_;
}

ClickQueue::Waiter* ClickQueue::firstWaiterLocked(MenuItemId item) const {
  // A waiter that already has its click is only on its way out.
  for (Waiter* w : waiters_) {
    if (!w->clicked && std::ranges::find(w->items, item) != w->items.end()) return w;
  }
  return nullptr;
}

bool ClickQueue::waiting(MenuItemId item) const {
  std::lock_guard lock(mu_);
  return firstWaiterLocked(item) != nullptr;
}

int ClickQueue::waits(MenuItemId item) const {
  std::lock_guard lock(mu_);
  auto it = waits_.find(item);
  return it == waits_.end() ? 0 : it->second;
}

std::optional<int> ClickQueue::awaitWaiter(MenuItemId item, std::chrono::milliseconds limit,
                                           int min_waits) {
  std::unique_lock lock(mu_);
  const bool got = cv_.wait_for(lock, limit, [&] {
    return stopped_ || (waits_[item] >= min_waits && firstWaiterLocked(item) != nullptr);
  });
  if (!got || stopped_) return std::nullopt;
  return waits_[item];
}

}  // namespace vaultmere
