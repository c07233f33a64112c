// The tray icon's menu as com.canonical.dbusmenu describes it, written into
// sd-bus messages from a snapshot of the menu model: what the Linux tray
// (menubar_sni) draws. dbusmenu's id 0 is the root; the model's item N is
// dbusmenu's N + 1.
//
// An item carries its label (control characters and bytes that are not UTF-8
// escaped, as the menu block shows them, and "_" doubled, since dbusmenu reads
// a single one as an access key), enabled, visible (false when hidden),
// toggle-type "checkmark" and toggle-state 0/1 for a check box, and
// children-display "submenu" when it has children; a separator carries type
// "separator" and visible; the root carries children-display "submenu". Every
// property is sent, defaults too, so an update never depends on what a panel
// assumes for a missing one.
//
// The `append*` functions return what sd-bus returned (a negative errno on
// failure). All are pure functions of the snapshot: any thread.
#pragma once

#include <systemd/sd-bus.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "menu_model.hpp"

namespace vaultmere {

// Whether `id` is the root or an item (separators too).
[[nodiscard]] bool dbusmenuHas(const MenuSnapshot& menu, std::int32_t id);

// The model's item a "clicked" event on `id` is for: one that is shown
// (neither it nor a parent hidden) and opens no sub-menu; absent otherwise.
[[nodiscard]] std::optional<MenuItemId> dbusmenuClickTarget(const MenuSnapshot& menu,
                                                            std::int32_t id);

// The inside of GetLayout's (ia{sv}av) node for `id` (which must exist),
// with `depth` levels of children below it (-1: all). `names` empty means
// every property, else only those named.
int appendDbusmenuLayout(sd_bus_message* m, const MenuSnapshot& menu, std::int32_t id, int depth,
                         const std::vector<std::string>& names);

// One (ia{sv}) entry of GetGroupProperties and ItemsPropertiesUpdated.
int appendDbusmenuItem(sd_bus_message* m, const MenuSnapshot& menu, std::int32_t id,
                       const std::vector<std::string>& names);

// The variant GetProperty returns; 0 with nothing appended when the item
// does not exist or has no such property, 1 when appended.
int appendDbusmenuProperty(sd_bus_message* m, const MenuSnapshot& menu, std::int32_t id,
                           std::string_view name);

}  // namespace vaultmere
