#include "fake_menubar.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "icon.hpp"
#include "tray.hpp"

namespace vaultmere {
namespace {

constexpr std::chrono::milliseconds kPatience = std::chrono::seconds(10);

}  // namespace

void FakeMenuBar::run(std::function<void()> on_ready, std::function<void()> on_exit) {
  std::thread ready(std::move(on_ready));
  {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return stopped_; });
  }
  ready.join();
  on_exit();
}

void FakeMenuBar::quit() {
  clicks_.stop();
  update([&] { stopped_ = true; });
}

void FakeMenuBar::setTitle(std::string title) {
  update([&] { title_ = std::move(title); });
}
void FakeMenuBar::setTooltip(std::string tooltip) {
  update([&] { tooltip_ = std::move(tooltip); });
}
void FakeMenuBar::setImage(std::string_view png) {
  update([&] { image_ = std::string(png); });
}

MenuItemId FakeMenuBar::addItem(std::string title, std::string tooltip) {
  return add({std::move(title), std::move(tooltip), -1, Kind::plain});
}
MenuItemId FakeMenuBar::addCheckbox(std::string title, std::string tooltip, bool checked) {
  return add({std::move(title), std::move(tooltip), -1, Kind::checkbox, checked});
}
MenuItemId FakeMenuBar::addSubItem(MenuItemId parent, std::string title, std::string tooltip) {
  return add({std::move(title), std::move(tooltip), parent, Kind::plain});
}
MenuItemId FakeMenuBar::addSubCheckbox(MenuItemId parent, std::string title, std::string tooltip,
                                       bool checked) {
  return add({std::move(title), std::move(tooltip), parent, Kind::checkbox, checked});
}
void FakeMenuBar::addSeparator() { add({"", "", -1, Kind::separator}); }

void FakeMenuBar::setItemTitle(MenuItemId item, std::string title) {
  update([&] { at(item).title = std::move(title); });
}
void FakeMenuBar::check(MenuItemId item) {
  update([&] { at(item).checked = true; });
}
void FakeMenuBar::uncheck(MenuItemId item) {
  update([&] { at(item).checked = false; });
}
bool FakeMenuBar::checked(MenuItemId item) const {
  std::lock_guard lock(mu_);
  return items_.at(static_cast<std::size_t>(item)).checked;
}
void FakeMenuBar::hide(MenuItemId item) {
  update([&] { at(item).hidden = true; });
}
void FakeMenuBar::show(MenuItemId item) {
  update([&] { at(item).hidden = false; });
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
  if (!clicks_.awaitWaiter(*id, kPatience, *waits + 1)) {
    ADD_FAILURE() << "the click on " << title << " was not handled in time";
  }
}

bool FakeMenuBar::waitFor(const std::function<bool(const std::string&)>& pred) {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, kPatience, [&] { return pred(menuLocked(false)); });
}

bool FakeMenuBar::waitForTooltip(const std::string& tooltip) {
  return waitFor([&](const std::string& m) {
    return m.find("\ntooltip: " + tooltip + "\n") != std::string::npos;
  });
}

bool FakeMenuBar::waitUntilWaited(const std::string& title) {
  std::optional<MenuItemId> id;
  {
    std::lock_guard lock(mu_);
    id = shownLocked(title);
  }
  return id && clicks_.awaitWaiter(*id, kPatience).has_value();
}

std::string FakeMenuBar::menu(bool tooltips) const {
  std::lock_guard lock(mu_);
  return menuLocked(tooltips);
}

std::string FakeMenuBar::tooltip() const {
  std::lock_guard lock(mu_);
  return tooltip_;
}

std::string FakeMenuBar::icon() const {
  std::lock_guard lock(mu_);
  return image_ ? std::string(iconName(*image_)) : "none";
}

std::string FakeMenuBar::line(const std::string& title) const {
  std::lock_guard lock(mu_);
  for (const Item& item : items_) {
    if (item.title != title) continue;
    const std::string text = lineOf(item, false);
    return text.substr(text.find_first_not_of(' '));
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

MenuItemId FakeMenuBar::add(Item item) {
  std::lock_guard lock(mu_);
  if (item.parent >= static_cast<MenuItemId>(items_.size())) ADD_FAILURE() << "bad parent";
  items_.push_back(std::move(item));
  cv_.notify_all();
  return static_cast<MenuItemId>(items_.size() - 1);
}

std::optional<MenuItemId> FakeMenuBar::shownItem(const std::string& title) const {
  std::lock_guard lock(mu_);
  std::optional<MenuItemId> id = shownLocked(title);
  if (!id) ADD_FAILURE() << "no shown item titled " << title;
  return id;
}

std::optional<MenuItemId> FakeMenuBar::shownLocked(const std::string& title) const {
  for (std::size_t i = 0; i < items_.size(); ++i) {
    const Item& item = items_[i];
    if (item.kind != Kind::separator && !item.hidden && item.title == title) {
      return static_cast<MenuItemId>(i);
    }
  }
  return std::nullopt;
}

std::string FakeMenuBar::lineOf(const Item& item, bool tooltips) const {
  std::string text;
  for (MenuItemId p = item.parent; p >= 0; p = items_[static_cast<std::size_t>(p)].parent) {
    text += "  ";
  }
  switch (item.kind) {
    case Kind::separator:
      return text + "---";
    case Kind::checkbox:
      text += item.checked ? "[x] " : "[ ] ";
      break;
    case Kind::plain:
      text += "- ";
      break;
  }
  text += item.title;
  if (item.hidden) text += " (hidden)";
  if (tooltips && !item.tooltip.empty()) text += "  // " + item.tooltip;
  return text;
}

void FakeMenuBar::appendTree(std::string& out, MenuItemId parent, bool tooltips) const {
  for (std::size_t i = 0; i < items_.size(); ++i) {
    if (items_[i].parent != parent) continue;
    out += lineOf(items_[i], tooltips) + "\n";
    appendTree(out, static_cast<MenuItemId>(i), tooltips);
  }
}

std::string FakeMenuBar::menuLocked(bool tooltips) const {
  std::string out = "icon: ";
  out += image_ ? std::string(iconName(*image_)) : "none";
  out += "\ntooltip: " + tooltip_ + "\ntitle: \"" + title_ + "\"\n";
  appendTree(out, -1, tooltips);
  return out + "end\n";
}

}  // namespace vaultmere
