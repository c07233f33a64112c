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
//                 ends the loop
//
// Anything else, a title that no shown item has, or the title of a parent
// item (it only opens its sub-menu and has no action of its own) prints one
// line beginning "menu: " on standard error and changes nothing. An item is
// shown when neither it nor any item above it is hidden; with several shown
// items of one title the first in menu order is chosen. A click never changes
// a check box: the menu code sets check marks itself.
//
// Commands wait for the menu, so a script can pipe them in from the start: no
// line is read until `on_ready` has returned (the menu code builds its menu
// there) or, if sooner, a thread has begun to wait for clicks; a click on an
// item that no thread has waited on yet waits, with the lines after it, until
// one does (the menu code is still starting the thread that serves it). Only a
// click on an item whose thread has waited before and is busy now is dropped.
// A click on an item that no thread ever waits on therefore holds the input
// for good; SIGINT and SIGTERM still work.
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
// Control characters and bytes that are not UTF-8 in titles and the tooltip
// are shown escaped (\n, \t, \xNN, ...), never cut, so one item is always one
// line; other text, non-ASCII included, is shown as it is. The status item's
// title is kept but not part of the block. The tree and the block are the
// shared `MenuModel`'s; this facility adds the command loop.
#pragma once

#include <atomic>
#include <iostream>
#include <memory>
#include <optional>
#include <ostream>
#include <span>
#include <string>
#include <string_view>

#include "click_queue.hpp"
#include "error.hpp"
#include "files.hpp"
#include "menu_model.hpp"

namespace vaultmere {

class ConsoleMenuBar final : public ModelMenuBar {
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
  // returned, and after `on_exit`. Input is read only once `on_ready` has
  // returned or a thread waits for clicks. After an earlier `quit` it returns at
  // once without calling `on_ready`. Only one menu bar in a process handles
  // SIGINT and SIGTERM at a time: the first whose `run` is running.
  void run(std::function<void()> on_ready, std::function<void()> on_exit) override;
  void quit() override;

  // Of several threads waiting on one item, the one that began waiting first
  // gets its click.
  std::optional<MenuItemId> waitClick(std::span<const MenuItemId> items) override;

 private:
  ConsoleMenuBar(int in_fd, Fd wake_read, Fd wake_write, std::ostream& out, std::ostream& err);

  // Wakes the loop; `what` tells it why.
  void wake(char what) const;

  // The loop's work for one line of input: the item of a click that has to
  // wait for its first waiter, if any.
  std::optional<MenuItemId> command(std::string_view line);
  std::optional<MenuItemId> click(std::string_view title);
  void errorLine(const std::string& text);

  const int in_fd_;
  // The self-pipe that wakes the loop: `quit`, the end of `on_ready` and
  // every new waiter write to it. Both ends live as long as the object, so a
  // late write is harmless.
  const Fd wake_read_;
  const Fd wake_write_;
  std::ostream& out_;
  std::ostream& err_;

  ClickQueue clicks_;  // stopped by `quit`: the facility's one "stopped" flag
  // `on_ready` has returned, or a thread has begun to wait for clicks.
  std::atomic<bool> menu_ready_{false};
};

}  // namespace vaultmere
