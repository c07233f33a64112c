/*
 * Runs the menu bar in memory for tests. run holds the calling thread until quit while on_ready
 * runs on its own thread, and clicks reach an item through the ClickQueue only while a thread
 * waits on it. The model's change callback wakes cv_, so waitFor redraws the menu block and checks
 * its predicate again under mu_.
 */
#include "fake_menubar.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "tray.hpp"

namespace vaultmere {
namespace {

// Every wait on the test's side gives up after this long, so a hung menu thread fails the test
// instead of stalling it.
constexpr std::chrono::milliseconds kPatience = std::chrono::seconds(10);

}  // namespace

FakeMenuBar::FakeMenuBar()
    : ModelMenuBar([this] {
        // Taking the lock orders the wake-up after a waiter's look at the menu.
        std::lock_guard lock(mu_);
        cv_.notify_all();
      }) {
  setTitle("(unset)");
}

void FakeMenuBar::run(std::function<void()> on_ready, std::function<void()> on_exit) {
  std::thread ready(std::move(on_ready));
  {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return stopped_; });
  }
  // The ready thread is joined only after the stop, so on_ready may call quit itself without a
  // deadlock.
  ready.join();
  on_exit();
}

void FakeMenuBar::quit() {
  clicks_.stop();
  std::lock_guard lock(mu_);
  stopped_ = true;
  cv_.notify_all();
}

std::optional<MenuItemId> FakeMenuBar::waitClick(std::span<const MenuItemId> items) {
  return clicks_.wait(items);
}

bool FakeMenuBar::clickIfWaited(const std::string& title) {
  const std::optional<MenuItemId> id = shownItem(title);
  return id && clicks_.deliver(*id);
}

void FakeMenuBar::click(const std::string& title, bool settle) {
  const std::optional<MenuItemId> id = shownItem(title);
  if (!id) return;
  const std::optional<int> waits = clicks_.awaitWaiter(*id, kPatience);
  if (!waits) {
    ADD_FAILURE() << "nobody waits on " << title;
    return;
  }
  if (!clicks_.deliver(*id)) {
    ADD_FAILURE() << "the click on " << title << " was dropped";
    return;
  }
  if (!settle) return;
  // Settling means one more thread is waiting than before the click: for example, 1 waiter before,
  // so wait for 2, meaning the click was handled and a thread came back to the item.
  if (!clicks_.awaitWaiter(*id, kPatience, *waits + 1)) {
    ADD_FAILURE() << "the click on " << title << " was not handled in time";
  }
}

bool FakeMenuBar::waitFor(const std::function<bool(const std::string&)>& pred) {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, kPatience, [&] { return pred(menu(false)); });
}

bool FakeMenuBar::waitForTooltip(const std::string& tooltip) {
  return waitFor([&](const std::string& m) {
    // The newlines on both sides make the tooltip match a whole line, so a tooltip that is only a
    // prefix of the shown one does not match.
    return m.find("\ntooltip: " + tooltip + "\n") != std::string::npos;
  });
}

bool FakeMenuBar::waitUntilWaited(const std::string& title) {
  const auto id = model().shownItem(title);
  return id && clicks_.awaitWaiter(*id, kPatience).has_value();
}

std::string FakeMenuBar::menu(bool tooltips) const {
  return model().block({.title = true, .tooltips = tooltips});
}

std::string FakeMenuBar::tooltip() const { return model().snapshot().tooltip; }

std::string FakeMenuBar::icon() const { return std::string(model().snapshot().icon); }

std::string FakeMenuBar::line(const std::string& title) const {
  const MenuSnapshot menu = model().snapshot();
  for (const MenuItem& item : menu.items) {
    if (item.title == title) return MenuModel::itemLine(item);
  }
  return "(no item " + title + ")";
}

std::string FakeMenuBar::checkedPolls() const {
  std::string out;
  for (const pollChoice& row : pollChoices) {
    if (line(std::string(row.label)).starts_with("[x]")) out += std::string(row.label) + ";";
  }
  return out;
}

std::optional<MenuItemId> FakeMenuBar::shownItem(const std::string& title) const {
  const auto id = model().shownItem(title);
  if (!id) {
    ADD_FAILURE() << "no shown item titled " << title;
    return std::nullopt;
  }
  return *id;
}

}  // namespace vaultmere
