// The menu-bar facility on a Linux desktop: a StatusNotifierItem on the
// session bus, with its menu exported over com.canonical.dbusmenu, written on
// sd-bus. The desktop's panel (the owner of org.kde.StatusNotifierWatcher)
// draws the icon and the menu; this side only answers its questions and tells
// it when something changed.
//
// What the panel is shown:
// - the item `org.kde.StatusNotifierItem-PID-1` at /StatusNotifierItem: Title
//   "Vaultmere Agent", the status image as an ARGB32 `IconPixmap` decoded
//   from the embedded PNG, the tooltip text as the `ToolTip` title, and
//   `Status` "NeedsAttention" while the error image is up, else "Active". The
//   status item's own title (text beside the image) has no place in the
//   protocol and is not shown. NewIcon, NewToolTip and NewStatus follow each
//   change.
// - the menu at /MenuBar, as menubar_sni_menu describes it. Item tooltips
//   have no dbusmenu property and are not shown. LayoutUpdated follows added
//   items, ItemsPropertiesUpdated every other change.
// Titles and tooltips show control characters and bytes that are not UTF-8
// escaped, as the console's menu block does (the bus refuses invalid UTF-8).
//
// A "clicked" event (Event or EventGroup) on a shown item that opens no
// sub-menu goes to the click queue: it reaches the item only while a thread
// waits on it in `waitClick`, otherwise it is dropped, as everywhere else. A
// click never changes a check mark: the menu code sets check marks itself.
//
// `run` registers with the watcher, then serves the bus on the calling (main)
// thread until `quit`, SIGINT or SIGTERM; it registers again whenever a
// watcher takes the name anew (a panel that restarted), and logs when the
// watcher leaves. Losing the session bus itself ends the loop as `quit` does:
// without it the agent has no way left to be seen or stopped. Every other
// operation may be called from any thread.
#pragma once

#include <memory>

#include "error.hpp"
#include "menubar.hpp"

namespace vaultmere {

// Connects to the session bus and puts the item and its menu on it, without
// registering them yet, so an agent that ends early never shows an icon.
// Fails with "failed to connect to the session bus: CAUSE" when there is no
// session bus, with "no StatusNotifierWatcher on the session bus" when no
// panel would show the icon, and with the cause when the item cannot be put
// on the bus. Call on the main thread, which `run` must then be called on.
[[nodiscard]] Result<std::unique_ptr<MenuBar>> makeSniMenuBar();

}  // namespace vaultmere
