// The truth about the status item and its menu, kept once for every
// menu-bar facility: the item tree, the status item's title, tooltip and
// image, one lock over all of it, and the menu block that shows it as text.
//
// A facility owns one model and adds only what its platform draws and its
// run loop: it reads the model through `snapshot` (the whole tree with ids,
// in menu order) when the model says it changed, and finds a clicked item
// by title through `shownItem`.
//
// All operations may be called from any thread.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "menubar.hpp"

namespace vaultmere {

enum class MenuItemKind { plain, checkbox, separator };

// One entry of the menu as a facility draws it. An item with children is a
// parent: it opens a sub-menu and has no action of its own.
struct MenuItem {
  MenuItemId id = -1;
  MenuItemId parent = -1;  // -1 at the top level
  MenuItemKind kind = MenuItemKind::plain;
  std::string title;
  std::string tooltip;
  bool checked = false;
  bool hidden = false;  // hides its sub-menu too
  std::vector<MenuItemId> children;  // in menu order

  bool operator==(const MenuItem&) const = default;
};

// The whole status item and menu at one moment.
struct MenuSnapshot {
  std::uint64_t revision = 0;  // grows with every change
  std::string title;
  std::string tooltip;
  std::string_view icon = "none";            // the image's name, as `iconName` gives it
  std::shared_ptr<const std::string> image;  // the PNG bytes; null before the first
  std::uint64_t image_revision = 0;          // grows with every `setImage`
  std::vector<MenuItem> items;               // by id
  std::vector<MenuItemId> top;               // top-level entries, in menu order
};

// What the menu block shows beyond the console's format: the status item's
// title as a `title: "..."` line after the tooltip, and each item's tooltip
// after its line ("  // TOOLTIP").
struct MenuBlockStyle {
  bool title = false;
  bool tooltips = false;
};

// Why no shown item answers to a title.
enum class TitleMiss { none, parent };

class MenuModel {
 public:
  // `on_change`, when given, runs after every change, on the changing thread
  // and without the model's lock held. It may read the model.
  explicit MenuModel(std::function<void()> on_change = {});

  MenuModel(const MenuModel&) = delete;
  MenuModel& operator=(const MenuModel&) = delete;

  void setTitle(std::string title);
  void setTooltip(std::string tooltip);
  // A PNG image; the block names it through `iconName`.
  void setImage(std::string_view png);

  // With a parent that is not an item, nothing is added and -1 comes back.
  MenuItemId add(MenuItemId parent, MenuItemKind kind, std::string title, std::string tooltip,
                 bool checked);

  // These ignore a handle that is not an item (separators are not).
  void setItemTitle(MenuItemId item, std::string title);
  void setChecked(MenuItemId item, bool checked);
  void setHidden(MenuItemId item, bool hidden);
  [[nodiscard]] bool checked(MenuItemId item) const;
  // Whether `item` is an item (not a separator, not out of range).
  [[nodiscard]] bool isItem(MenuItemId item) const;

  // The item a click on `title` chooses: the first in menu order that is
  // shown (neither it nor any item above it hidden), bears exactly that
  // title and is not a parent.
  [[nodiscard]] std::expected<MenuItemId, TitleMiss> shownItem(std::string_view title) const;

  [[nodiscard]] MenuSnapshot snapshot() const;

  // The menu block, whole:
  //   icon: normal|paused|error|active|none
  //   tooltip: TEXT
  //   one line per item in menu order (`itemLine`), two more spaces per level
  //   end
  [[nodiscard]] std::string block(MenuBlockStyle style = {}) const;
  // One item's line without its indentation: "- TITLE" (plain or parent),
  // "[x] TITLE" / "[ ] TITLE" (check box), "---" (separator), with
  // " (hidden)" appended to a hidden item. Control characters and bytes that
  // are not UTF-8 show escaped, never cut, so one item is always one line.
  [[nodiscard]] static std::string itemLine(const MenuItem& item, bool tooltip = false);

 private:
  // Runs `edit` under the lock; when it reports a change, bumps the
  // revision and calls `on_change_` after the lock is released.
  template <typename Edit>
  void change(Edit&& edit);
  // Called with `mu_` held.
  MenuItem* findLocked(MenuItemId item);

  const std::function<void()> on_change_;

  mutable std::mutex mu_;  // guards `state_`; never held while calling out
  MenuSnapshot state_;
};

// The item and status half of `MenuBar`, carried out on a model. A facility
// derives from it and adds `run`, `quit` and `waitClick`.
class ModelMenuBar : public MenuBar {
 public:
  void setTitle(std::string title) final;
  void setTooltip(std::string tooltip) final;
  void setImage(std::string_view png) final;

  MenuItemId addItem(std::string title, std::string tooltip) final;
  MenuItemId addCheckbox(std::string title, std::string tooltip, bool checked) final;
  // With a parent that is not an item, nothing is added and -1 comes back.
  MenuItemId addSubItem(MenuItemId parent, std::string title, std::string tooltip) final;
  MenuItemId addSubCheckbox(MenuItemId parent, std::string title, std::string tooltip,
                            bool checked) final;
  void addSeparator() final;

  // These ignore a handle that is not an item.
  void setItemTitle(MenuItemId item, std::string title) final;
  void check(MenuItemId item) final;
  void uncheck(MenuItemId item) final;
  [[nodiscard]] bool checked(MenuItemId item) const final;
  void hide(MenuItemId item) final;
  void show(MenuItemId item) final;

 protected:
  // `on_change` as `MenuModel` takes it.
  explicit ModelMenuBar(std::function<void()> on_change = {});

  [[nodiscard]] MenuModel& model() { return model_; }
  [[nodiscard]] const MenuModel& model() const { return model_; }

 private:
  MenuModel model_;
};

}  // namespace vaultmere
