/*
 * Keeps the whole status item and menu in one `MenuSnapshot` behind one mutex, and every change
 * goes through `change`. `change` runs an edit under the lock, bumps `revision` only when the edit
 * reports that something changed, then calls the change callback after the lock is released. Items
 * are only ever appended, so an item's id is its index in `items` and ids are never reused.
 * Readers either copy the whole state (`snapshot`), render it as text (`block`), or search the
 * shown part of the tree for a title (`shownItem`). `ModelMenuBar` forwards each item and status
 * call of `MenuBar` to the model; top-level adds pass parent -1.
 */
#include "menu_model.hpp"

#include <utility>

#include "icon.hpp"
#include "text.hpp"

namespace vaultmere {
namespace {

// A title or tooltip as the menu block shows it: escaped so that one item
// stays one line, but never cut, since the block is the whole truth about
// the menu (texts from outside are cut where they enter).
std::string shown(std::string_view text) { return displayText(text, std::string::npos); }

}  // namespace

MenuModel::MenuModel(std::function<void()> on_change) : on_change_(std::move(on_change)) {}

template <typename Edit>
void MenuModel::change(Edit&& edit) {
  {
    std::lock_guard lock(mu_);
    // An edit that returns false changed nothing, such as `setChecked` on a separator or on an id
    // out of range: the revision stays the same and the callback is not called.
    if (!edit()) return;
    ++state_.revision;
  }
  // The callback runs after the lock is released because it may call `snapshot`, which takes `mu_`
  // again; `std::mutex` is not recursive, so calling it under the lock would deadlock.
  if (on_change_) on_change_();
}

MenuItem* MenuModel::findLocked(MenuItemId item) {
  // Because items are only appended, an id in range is always a valid index. A negative id, an id
  // past the end, or a separator all give null.
  if (item < 0 || static_cast<size_t>(item) >= state_.items.size()) return nullptr;
  MenuItem& found = state_.items[static_cast<size_t>(item)];
  return found.kind == MenuItemKind::separator ? nullptr : &found;
}

void MenuModel::setTitle(std::string title) {
  change([&] {
    state_.title = std::move(title);
    return true;
  });
}

void MenuModel::setTooltip(std::string tooltip) {
  change([&] {
    state_.tooltip = std::move(tooltip);
    return true;
  });
}

void MenuModel::setImage(std::string_view png) {
  // A few kilobytes compared and copied: outside the lock.
  std::string_view name = iconName(png);
  // The bytes go into a shared buffer once, so each later snapshot shares them instead of copying
  // the image.
  auto image = std::make_shared<const std::string>(png);
  change([&] {
    state_.icon = name;
    state_.image = std::move(image);
    // `image_revision` is kept apart from `revision`, so a reader can tell whether the image
    // itself changed: a title change bumps `revision` but not `image_revision`.
    ++state_.image_revision;
    return true;
  });
}

MenuItemId MenuModel::add(MenuItemId parent, MenuItemKind kind, std::string title,
                          std::string tooltip, bool checked) {
  MenuItemId added = -1;
  change([&] {
    // Any negative parent means the top level. A parent that is not an item rejects the add, so
    // `added` stays -1.
    if (parent >= 0 && findLocked(parent) == nullptr) return false;
    // The new id is the current item count, so the third item added gets id 2 and `items[2]` is
    // that item.
    added = static_cast<MenuItemId>(state_.items.size());
    state_.items.push_back({added, parent, kind, std::move(title), std::move(tooltip), checked,
                            false, {}});
    if (parent >= 0) {
      // The index is valid here because `findLocked` accepted `parent` above.
      state_.items[static_cast<size_t>(parent)].children.push_back(added);
    } else {
      state_.top.push_back(added);
    }
    return true;
  });
  return added;
}

void MenuModel::setItemTitle(MenuItemId item, std::string title) {
  change([&] {
    MenuItem* found = findLocked(item);
    if (found != nullptr) found->title = std::move(title);
    return found != nullptr;
  });
}

void MenuModel::setChecked(MenuItemId item, bool checked) {
  change([&] {
    MenuItem* found = findLocked(item);
    if (found != nullptr) found->checked = checked;
    return found != nullptr;
  });
}

void MenuModel::setHidden(MenuItemId item, bool hidden) {
  change([&] {
    MenuItem* found = findLocked(item);
    if (found != nullptr) found->hidden = hidden;
    return found != nullptr;
  });
}

bool MenuModel::checked(MenuItemId item) const {
  std::lock_guard lock(mu_);
  if (item < 0 || static_cast<size_t>(item) >= state_.items.size()) return false;
  return state_.items[static_cast<size_t>(item)].checked;
}

bool MenuModel::isItem(MenuItemId item) const {
  std::lock_guard lock(mu_);
  return item >= 0 && static_cast<size_t>(item) < state_.items.size() &&
         state_.items[static_cast<size_t>(item)].kind != MenuItemKind::separator;
}

std::expected<MenuItemId, TitleMiss> MenuModel::shownItem(std::string_view title) const {
  std::lock_guard lock(mu_);
  // Walk the shown part of the menu in order, looking for a clickable item.
  bool parent_matched = false;
  // A depth-first walk in menu order. The top level is pushed reversed so that the first entry is
  // popped first. A hidden item is skipped before its children are pushed, so everything under it
  // is skipped too.
  std::vector<MenuItemId> stack(state_.top.rbegin(), state_.top.rend());
  while (!stack.empty()) {
    const MenuItem& item = state_.items[static_cast<size_t>(stack.back())];
    stack.pop_back();
    if (item.kind == MenuItemKind::separator || item.hidden) continue;
    if (item.title == title) {
      if (item.children.empty()) return item.id;
      // A parent with the title is not clickable. The walk goes on, and if nothing else matches,
      // the miss reports `parent` rather than `none`.
      parent_matched = true;
    }
    // Children are pushed reversed, so the first child is the next one popped.
    stack.insert(stack.end(), item.children.rbegin(), item.children.rend());
  }
  return std::unexpected(parent_matched ? TitleMiss::parent : TitleMiss::none);
}

MenuSnapshot MenuModel::snapshot() const {
  std::lock_guard lock(mu_);
  // A full copy of the state taken under the lock. The image bytes are shared, not copied.
  return state_;
}

std::string MenuModel::itemLine(const MenuItem& item, bool tooltip) {
  std::string line;
  switch (item.kind) {
    case MenuItemKind::separator:
      line = "---";
      break;
    case MenuItemKind::checkbox:
      line = (item.checked ? "[x] " : "[ ] ") + shown(item.title);
      break;
    case MenuItemKind::plain:
      line = "- " + shown(item.title);
      break;
  }
  if (item.hidden) line += " (hidden)";
  if (tooltip && !item.tooltip.empty()) line += "  // " + shown(item.tooltip);
  return line;
}

std::string MenuModel::block(MenuBlockStyle style) const {
  std::lock_guard lock(mu_);
  std::string block = "icon: " + std::string(state_.icon) + "\ntooltip: " + shown(state_.tooltip) +
                      "\n";
  if (style.title) block += "title: \"" + shown(state_.title) + "\"\n";
  // (id, depth), in menu order.
  std::vector<std::pair<MenuItemId, size_t>> stack;
  // Uses the same preorder as `shownItem`, but keeps hidden items and separators. Each level adds
  // two spaces, so a top-level item's child is indented by two.
  for (auto it = state_.top.rbegin(); it != state_.top.rend(); ++it) stack.emplace_back(*it, 0);
  while (!stack.empty()) {
    auto [id, depth] = stack.back();
    stack.pop_back();
    const MenuItem& item = state_.items[static_cast<size_t>(id)];
    block.append(2 * depth, ' ');
    block += itemLine(item, style.tooltips);
    block += '\n';
    for (auto it = item.children.rbegin(); it != item.children.rend(); ++it) {
      stack.emplace_back(*it, depth + 1);
    }
  }
  block += "end\n";
  return block;
}

// ---- ModelMenuBar ----

ModelMenuBar::ModelMenuBar(std::function<void()> on_change) : model_(std::move(on_change)) {}

void ModelMenuBar::setTitle(std::string title) { model_.setTitle(std::move(title)); }
void ModelMenuBar::setTooltip(std::string tooltip) { model_.setTooltip(std::move(tooltip)); }
void ModelMenuBar::setImage(std::string_view png) { model_.setImage(png); }

MenuItemId ModelMenuBar::addItem(std::string title, std::string tooltip) {
  return model_.add(-1, MenuItemKind::plain, std::move(title), std::move(tooltip), false);
}

MenuItemId ModelMenuBar::addCheckbox(std::string title, std::string tooltip, bool checked) {
  return model_.add(-1, MenuItemKind::checkbox, std::move(title), std::move(tooltip), checked);
}

MenuItemId ModelMenuBar::addSubItem(MenuItemId parent, std::string title, std::string tooltip) {
  // A negative parent would make `add` put the item at the top level, so it is refused here and -1
  // comes back instead.
  if (parent < 0) return -1;
  return model_.add(parent, MenuItemKind::plain, std::move(title), std::move(tooltip), false);
}

MenuItemId ModelMenuBar::addSubCheckbox(MenuItemId parent, std::string title, std::string tooltip,
                                        bool checked) {
  if (parent < 0) return -1;
  return model_.add(parent, MenuItemKind::checkbox, std::move(title), std::move(tooltip), checked);
}

// The separator's id is thrown away: nothing can address a separator later.
void ModelMenuBar::addSeparator() { model_.add(-1, MenuItemKind::separator, {}, {}, false); }

void ModelMenuBar::setItemTitle(MenuItemId item, std::string title) {
  model_.setItemTitle(item, std::move(title));
}
void ModelMenuBar::check(MenuItemId item) { model_.setChecked(item, true); }
void ModelMenuBar::uncheck(MenuItemId item) { model_.setChecked(item, false); }
bool ModelMenuBar::checked(MenuItemId item) const { return model_.checked(item); }
void ModelMenuBar::hide(MenuItemId item) { model_.setHidden(item, true); }
void ModelMenuBar::show(MenuItemId item) { model_.setHidden(item, false); }

}  // namespace vaultmere
