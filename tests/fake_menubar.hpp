// The menu-bar facility in memory, for tests of the menu code. It behaves as
// the macOS menu bar does where the menu code can tell: a click reaches an
// item only while a thread waits on it, otherwise it is dropped (the shared
// `ClickQueue`). The test side clicks by title and waits on state.
#pragma once

#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "click_queue.hpp"
#include "menubar.hpp"

namespace vaultmere {

class FakeMenuBar final : public MenuBar {
 public:
  void run(std::function<void()> on_ready, std::function<void()> on_exit) override;
  void quit() override;

  void setTitle(std::string title) override;
  void setTooltip(std::string tooltip) override;
  void setImage(std::string_view png) override;

  MenuItemId addItem(std::string title, std::string tooltip) override;
  MenuItemId addCheckbox(std::string title, std::string tooltip, bool checked) override;
  MenuItemId addSubItem(MenuItemId parent, std::string title, std::string tooltip) override;
  MenuItemId addSubCheckbox(MenuItemId parent, std::string title, std::string tooltip,
                            bool checked) override;
  void addSeparator() override;

  void setItemTitle(MenuItemId item, std::string title) override;
  void check(MenuItemId item) override;
  void uncheck(MenuItemId item) override;
  [[nodiscard]] bool checked(MenuItemId item) const override;
  void hide(MenuItemId item) override;
  void show(MenuItemId item) override;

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
  enum class Kind { plain, checkbox, separator };
  struct Item {
    std::string title;
    std::string tooltip;
    MenuItemId parent = -1;
    Kind kind = Kind::plain;
    bool checked = false;
    bool hidden = false;
  };

  template <typename F>
  void update(F&& change) {
    std::lock_guard lock(mu_);
    change();
    cv_.notify_all();
  }
  MenuItemId add(Item item);
  Item& at(MenuItemId id) { return items_.at(static_cast<std::size_t>(id)); }
  // The shown item of that title, failing the test when there is none.
  std::optional<MenuItemId> shownItem(const std::string& title) const;

  std::optional<MenuItemId> shownLocked(const std::string& title) const;
  std::string lineOf(const Item& item, bool tooltips) const;
  void appendTree(std::string& out, MenuItemId parent, bool tooltips) const;
  std::string menuLocked(bool tooltips) const;

  ClickQueue clicks_;

  mutable std::mutex mu_;       // guards everything below
  std::condition_variable cv_;  // the menu changed, or quit
  bool stopped_ = false;
  std::string title_ = "(unset)";
  std::string tooltip_;
  std::optional<std::string> image_;
  std::vector<Item> items_;
};

}  // namespace vaultmere
