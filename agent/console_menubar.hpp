// The menu-bar facility on builds without the macOS menu bar: the status item
// and its menu live in memory and are driven by commands, one per line, read
// from standard input:
//
//   click TITLE   choose the shown item whose current title is exactly TITLE
//                 (sub-items too); the click reaches the item only while some
//                 thread waits on it in `waitClick`, otherwise it is dropped
//                 without a word, as the macOS menu bar drops it
//   menu          print the menu block on standard output, whole
//   quit          exactly `click Quit`: the dispatcher that waits on "Quit"
//                 ends the loop; with nobody waiting the click is dropped like
//                 any other, and SIGINT or SIGTERM is the way out
//
// Anything else, a title that no shown item has, or the title of a parent
// item (it only opens its sub-menu and has no action of its own) prints one
// line beginning "menu: " on standard error and changes nothing. An item is
// shown when neither it nor any item above it is hidden; with several shown
// items of one title the first in menu order is chosen. A click never changes
// a check box: the menu code sets check marks itself.
//
// End of input stops the reading; the loop goes on until `quit`. While `run`
// is running, SIGINT and SIGTERM end the loop as `quit` does.
//
// The menu block:
//   icon: normal|paused|error|active|none
//   tooltip: TEXT
//   one line per item in menu order, two more spaces per sub-menu level:
//     "- TITLE" (plain or parent), "[x] TITLE" / "[ ] TITLE" (check box),
//     "---" (separator), with " (hidden)" appended to a hidden item
//   end
#pragma once

#include <condition_variable>
#include <iostream>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <ostream>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "error.hpp"
#include "menubar.hpp"

namespace vaultmere {

class ConsoleMenuBar final : public MenuBar {
 public:
  // Reads commands from `in_fd` (never closed here; an invalid descriptor
  // reads as an empty input) and writes to `out` and `err`, which must
  // outlive the object and are written only by the thread in `run`. Fails
  // only when the descriptors the loop wakes on cannot be made.
  [[nodiscard]] static Result<std::unique_ptr<ConsoleMenuBar>> create(
      int in_fd = 0, std::ostream& out = std::cout, std::ostream& err = std::cerr);
  // Must not run while another thread is inside `run` or `waitClick`.
  ~ConsoleMenuBar() override;

  ConsoleMenuBar(const ConsoleMenuBar&) = delete;
  ConsoleMenuBar& operator=(const ConsoleMenuBar&) = delete;

  // Call once. Returns after `quit` (or a signal), once `on_ready` has
  // returned, and after `on_exit`. After an earlier `quit` it returns at
  // once without calling `on_ready`. Only one console menu bar in a process
  // handles SIGINT and SIGTERM at a time: the first whose `run` is running.
  void run(std::function<void()> on_ready, std::function<void()> on_exit) override;
  void quit() override;

  // Kept, but not part of the menu block.
  void setTitle(std::string title) override;
  void setTooltip(std::string tooltip) override;
  // Shown as "icon:" through `iconName`; bytes other than the four images
  // show as "none".
  void setImage(std::string_view png) override;

  MenuItemId addItem(std::string title, std::string tooltip) override;
  MenuItemId addCheckbox(std::string title, std::string tooltip, bool checked) override;
  // With a parent that is not an item, nothing is added and -1 comes back.
  MenuItemId addSubItem(MenuItemId parent, std::string title, std::string tooltip) override;
  MenuItemId addSubCheckbox(MenuItemId parent, std::string title, std::string tooltip,
                            bool checked) override;
  void addSeparator() override;

  // These ignore a handle that is not an item.
  void setItemTitle(MenuItemId item, std::string title) override;
  void check(MenuItemId item) override;
  void uncheck(MenuItemId item) override;
  [[nodiscard]] bool checked(MenuItemId item) const override;
  void hide(MenuItemId item) override;
  void show(MenuItemId item) override;

  // Of several threads waiting on one item, the one that began waiting first
  // gets its click.
  std::optional<MenuItemId> waitClick(std::span<const MenuItemId> items) override;

 private:
  enum class Kind { plain, checkbox, separator };
  struct Item {
    Kind kind = Kind::plain;
    std::string title;
    std::string tooltip;
    bool checked = false;
    bool hidden = false;
    MenuItemId parent = -1;
    std::vector<MenuItemId> children;
  };
  struct Waiter {
    std::span<const MenuItemId> items;
    std::optional<MenuItemId> clicked;
  };

  ConsoleMenuBar(int in_fd, int wake_read, int wake_write, std::ostream& out, std::ostream& err);

  MenuItemId add(MenuItemId parent, Kind kind, std::string title, std::string tooltip,
                 bool checked);
  // Called with `mu_` held.
  Item* find(MenuItemId item);
  bool stopped() const;

  // The loop's work for one line of input.
  void command(std::string_view line);
  void click(std::string_view title);
  std::string menuBlock() const;
  void errorLine(const std::string& text);

  const int in_fd_;
  // The self-pipe that wakes the loop: `quit` and the signal handler write
  // to it. Both ends live as long as the object, so a late write is harmless.
  const int wake_read_;
  const int wake_write_;
  std::ostream& out_;
  std::ostream& err_;

  // Guards everything below. Never held while writing output or calling out.
  mutable std::mutex mu_;
  std::condition_variable clicked_cv_;  // a waiter got its click, or stop
  bool stopped_ = false;
  std::string title_;
  std::string tooltip_;
  std::string_view icon_ = "none";
  std::vector<Item> items_;      // by id
  std::vector<MenuItemId> top_;  // top-level items and separators, in order
  std::list<Waiter*> waiters_;   // in the order they began waiting
};

}  // namespace vaultmere
