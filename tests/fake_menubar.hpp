// The menu-bar facility in memory, for tests of the menu code. It behaves as
// the macOS menu bar does where the menu code can tell: a click reaches an
// item only while a thread waits on it, otherwise it is dropped (the shared
// `ClickQueue`). The tree and its block are the shared `MenuModel`'s; the
// test side clicks by title and waits on state.
#pragma once

#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <span>
#include <string>

#include "click_queue.hpp"
#include "menu_model.hpp"

namespace vaultmere {

class FakeMenuBar final : public ModelMenuBar {
 public:
  FakeMenuBar();

  void run(std::function<void()> on_ready, std::function<void()> on_exit) override;
  void quit() override;

  std::optional<MenuItemId> waitClick(std::span<const MenuItemId> items) override;

  // ---- The test's side ----

  // Clicks the shown item only if a thread waits on it right now; false when
  // the click was dropped.
  bool clickIfWaited(const std::string& title);

  // Waits until a thread waits on the shown item, clicks it and, unless told
  // otherwise, waits until the click has been handled: a thread has come back
  // to wait on the item again.
  void click(const std::string& title, bool settle = true);

  // Waits until the menu block satisfies the predicate.
  bool waitFor(const std::function<bool(const std::string&)>& pred);
  bool waitForTooltip(const std::string& tooltip);
  bool waitUntilWaited(const std::string& title);

  // The whole status item and menu, one line per item in menu order, in the
  // console facility's block format (plus the title, and tooltips on request).
  std::string menu(bool tooltips = false) const;
  std::string tooltip() const;
  std::string icon() const;
  // "[x] TITLE" / "- TITLE (hidden)" of the item first titled so, shown or
  // not, without its indentation.
  std::string line(const std::string& title) const;
  // The titles of the four poll-interval rows that carry a check mark.
  std::string checkedPolls() const;

 private:
  // The shown item of that title, failing the test when there is none.
  std::optional<MenuItemId> shownItem(const std::string& title) const;

  ClickQueue clicks_;

  mutable std::mutex mu_;       // guards `stopped_`; taken before the model's lock
  std::condition_variable cv_;  // the menu changed, or quit
  bool stopped_ = false;
};

}  // namespace vaultmere
