// The menu-bar facility: one status item with a drop-down menu.
//
// `run` takes over the calling thread (the main thread) for the UI loop; every
// other operation may be called from any thread. A click reaches an item only
// while some thread waits on that item in `waitClick`; otherwise it is dropped,
// as the macOS menu bar does.
#pragma once

#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace vaultmere {

using MenuItemId = int;

class MenuBar {
 public:
  virtual ~MenuBar() = default;

  // Runs the UI loop until `quit`. `on_ready` is called once, on a thread of
  // its own, once the facility is up; `on_exit` after the loop ends.
  virtual void run(std::function<void()> on_ready, std::function<void()> on_exit) = 0;
  // Ends the UI loop; a second call does nothing.
  virtual void quit() = 0;

  virtual void setTitle(std::string title) = 0;
  virtual void setTooltip(std::string tooltip) = 0;
  // A PNG image shown as is (not as a template image).
  virtual void setImage(std::string_view png) = 0;

  virtual MenuItemId addItem(std::string title, std::string tooltip) = 0;
  virtual MenuItemId addCheckbox(std::string title, std::string tooltip, bool checked) = 0;
  virtual MenuItemId addSubItem(MenuItemId parent, std::string title, std::string tooltip) = 0;
  virtual MenuItemId addSubCheckbox(MenuItemId parent, std::string title, std::string tooltip,
                                    bool checked) = 0;
  virtual void addSeparator() = 0;

  virtual void setItemTitle(MenuItemId item, std::string title) = 0;
  virtual void check(MenuItemId item) = 0;
  virtual void uncheck(MenuItemId item) = 0;
  [[nodiscard]] virtual bool checked(MenuItemId item) const = 0;
  virtual void hide(MenuItemId item) = 0;
  virtual void show(MenuItemId item) = 0;

  // Blocks until one of the items is clicked and returns it; absent once the
  // facility has stopped.
  virtual std::optional<MenuItemId> waitClick(std::span<const MenuItemId> items) = 0;
};

}  // namespace vaultmere
