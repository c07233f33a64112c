// The menu-bar facility on macOS: a status item in the system menu bar with
// an AppKit menu. Built only on Apple (and, to check it, against GNUstep).
//
// It behaves as `MenuBar` says and as the console facility does: `run` takes
// the main thread for the AppKit run loop; every other operation may be called
// from any thread and is carried to the main thread; a click reaches an item
// only while a thread waits on it; `quit` (or SIGINT/SIGTERM while `run` is
// running) ends the loop, and `run` returns once `on_ready` has returned and
// after `on_exit`. Titles and tooltips show control characters and bytes that
// are not UTF-8 escaped, as the console's menu block does.
#pragma once

#include <memory>

#include "click_queue.hpp"
#include "menubar.hpp"

namespace vaultmere {

// Call on the main thread; the facility must also be destroyed there, and
// not while `run` is running. `clicks` is the queue the items' clicks go to
// (a new one when null); sharing it lets a caller see who waits on an item.
[[nodiscard]] std::unique_ptr<MenuBar> makeAppKitMenuBar(
    std::shared_ptr<ClickQueue> clicks = nullptr);

}  // namespace vaultmere
