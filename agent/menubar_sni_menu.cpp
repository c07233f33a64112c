/*
 * Translates a MenuSnapshot into the com.canonical.dbusmenu wire form with sd-bus. Item ids on the
 * bus are the snapshot's item index plus one, and id 0 is the root, whose children are the
 * snapshot's top list. Each answer is built from one property list computed per item, so a layout,
 * a group of items and a single property all agree. The exported functions only append to a
 * message the caller has opened and return a negative sd-bus error on failure.
 */
#include "menubar_sni_menu.hpp"

#include <algorithm>
#include <string_view>
#include <utility>

#include "text.hpp"

namespace vaultmere {
namespace {

// Doubles each underscore after escaping, since dbusmenu reads a single underscore as an
// access-key mark: "Save_As" becomes "Save__As".
std::string label(std::string_view title) {
  std::string out;
  for (char c : displayText(title, std::string::npos)) {
    out += c;
    if (c == '_') out += '_';
  }
  return out;
}

// One dbusmenu property, held untyped until appended as a variant; only the field that matches
// type is used.
struct Property {
  const char* name;
  char type;                // 's', 'b' or 'i'
  std::string text{};       // of an 's'
  std::int32_t number = 0;  // of a 'b' (0 or 1) or an 'i'
};

Property textProperty(const char* name, std::string text) { return {name, 's', std::move(text)}; }
Property flagProperty(const char* name, bool on) { return {name, 'b', {}, on ? 1 : 0}; }
Property numberProperty(const char* name, std::int32_t n) { return {name, 'i', {}, n}; }

const MenuItem* itemOf(const MenuSnapshot& menu, std::int32_t id) {
  // Ids below 1 (including the root 0) and ids past the end give null.
  if (id < 1 || static_cast<size_t>(id) > menu.items.size()) return nullptr;
  return &menu.items[static_cast<size_t>(id) - 1];
}

// Precondition: id is 0 or names an existing item, because the result of itemOf is dereferenced
// without a check.
const std::vector<MenuItemId>& childrenOf(const MenuSnapshot& menu, std::int32_t id) {
  return id == 0 ? menu.top : itemOf(menu, id)->children;
}

std::vector<Property> properties(const MenuSnapshot& menu, std::int32_t id) {
  const MenuItem* item = itemOf(menu, id);
  std::vector<Property> props;
  // The root, and any id with no item, carries only children-display, so the panel opens it as a
  // menu.
  if (item == nullptr) {
    props.push_back(textProperty("children-display", "submenu"));
  } else if (item->kind == MenuItemKind::separator) {
    props.push_back(textProperty("type", "separator"));
    props.push_back(flagProperty("visible", !item->hidden));
  } else {
    props.push_back(textProperty("label", label(item->title)));
    props.push_back(flagProperty("enabled", true));
    props.push_back(flagProperty("visible", !item->hidden));
    if (item->kind == MenuItemKind::checkbox) {
      props.push_back(textProperty("toggle-type", "checkmark"));
      props.push_back(numberProperty("toggle-state", item->checked ? 1 : 0));
    }
    // Only items with children are marked as opening a sub-menu.
    if (!item->children.empty()) props.push_back(textProperty("children-display", "submenu"));
  }
  return props;
}

int appendVariant(sd_bus_message* m, const Property& p) {
  if (p.type == 's') return sd_bus_message_append(m, "v", "s", p.text.c_str());
  return sd_bus_message_append(m, "v", p.type == 'b' ? "b" : "i", p.number);
}

// An a{sv} of the item's properties.
int appendProperties(sd_bus_message* m, const MenuSnapshot& menu, std::int32_t id,
                     const std::vector<std::string>& names) {
  int r = sd_bus_message_open_container(m, 'a', "{sv}");
  for (const Property& p : properties(menu, id)) {
    // An empty names list means every property; a requested name the item lacks is simply left
    // out.
    if (!names.empty() && std::find(names.begin(), names.end(), p.name) == names.end()) continue;
    // After the first failure the remaining steps are skipped, and the error is returned without
    // closing the array.
    if (r >= 0) r = sd_bus_message_open_container(m, 'e', "sv");
    if (r >= 0) r = sd_bus_message_append(m, "s", p.name);
    if (r >= 0) r = appendVariant(m, p);
    if (r >= 0) r = sd_bus_message_close_container(m);
  }
  if (r < 0) return r;
  return sd_bus_message_close_container(m);
}

}  // namespace

bool dbusmenuHas(const MenuSnapshot& menu, std::int32_t id) {
  return id == 0 || itemOf(menu, id) != nullptr;
}

std::optional<MenuItemId> dbusmenuClickTarget(const MenuSnapshot& menu, std::int32_t id) {
  const MenuItem* item = itemOf(menu, id);
  // Separators and items that open a sub-menu are never click targets.
  if (item == nullptr || item->kind == MenuItemKind::separator || !item->children.empty()) {
    return std::nullopt;
  }
  const MenuItemId target = item->id;
  // Walks up through the parents, turning each parent index into a bus id by adding one, until
  // itemOf finds no item; a hidden item or a hidden ancestor drops the click.
  for (; item != nullptr; item = itemOf(menu, item->parent + 1)) {
    if (item->hidden) return std::nullopt;
  }
  return target;
}

int appendDbusmenuLayout(sd_bus_message* m, const MenuSnapshot& menu, std::int32_t id, int depth,
                         const std::vector<std::string>& names) {
  int r = sd_bus_message_append(m, "i", id);
  if (r >= 0) r = appendProperties(m, menu, id, names);
  if (r >= 0) r = sd_bus_message_open_container(m, 'a', "v");
  if (r < 0) return r;
  // A depth of 0 sends no children and a negative depth has no limit. For example, depth 1 from
  // the root lists the top items with empty child arrays, while -1 is passed down unchanged.
  if (depth != 0) {
    for (MenuItemId child : childrenOf(menu, id)) {
      // Each child is a variant wrapping an (ia{sv}av) struct, as the layout signature nests it.
      r = sd_bus_message_open_container(m, 'v', "(ia{sv}av)");
      if (r >= 0) r = sd_bus_message_open_container(m, 'r', "ia{sv}av");
      if (r >= 0) r = appendDbusmenuLayout(m, menu, child + 1, depth > 0 ? depth - 1 : -1, names);
      if (r >= 0) r = sd_bus_message_close_container(m);
      if (r >= 0) r = sd_bus_message_close_container(m);
      if (r < 0) return r;
    }
  }
  return sd_bus_message_close_container(m);
}

int appendDbusmenuItem(sd_bus_message* m, const MenuSnapshot& menu, std::int32_t id,
                       const std::vector<std::string>& names) {
  int r = sd_bus_message_open_container(m, 'r', "ia{sv}");
  if (r >= 0) r = sd_bus_message_append(m, "i", id);
  if (r >= 0) r = appendProperties(m, menu, id, names);
  if (r < 0) return r;
  return sd_bus_message_close_container(m);
}

int appendDbusmenuProperty(sd_bus_message* m, const MenuSnapshot& menu, std::int32_t id,
                           std::string_view name) {
  // Returns 0 without appending when the item or the named property is absent, 1 once the variant
  // is appended, and a negative error otherwise.
  if (!dbusmenuHas(menu, id)) return 0;
  for (const Property& p : properties(menu, id)) {
    if (p.name != name) continue;
    const int r = appendVariant(m, p);
    return r < 0 ? r : 1;
  }
  return 0;
}

}  // namespace vaultmere
