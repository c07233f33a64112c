// Which menu item a panel's click reaches.
#include "menubar_sni_menu.hpp"

#include <gtest/gtest.h>

#include <optional>

#include "menu_model.hpp"

namespace vaultmere {
namespace {

// The model holds one item of each sort a click must tell apart. The dbusmenu functions read only
// the snapshot taken after the model is built.
TEST(SniMenu, AClickReachesOnlyAShownItemWithoutASubMenu) {
  MenuModel model;
  const MenuItemId plain = model.add(-1, MenuItemKind::plain, "Pause sync", "", false);
  const MenuItemId parent = model.add(-1, MenuItemKind::plain, "Poll interval", "", false);
  const MenuItemId child = model.add(parent, MenuItemKind::checkbox, "2 seconds", "", true);
  const MenuItemId separator = model.add(-1, MenuItemKind::separator, "", "", false);
  const MenuItemId hidden = model.add(-1, MenuItemKind::plain, "Update", "", false);
  model.setHidden(hidden, true);
  const MenuItemId folder = model.add(-1, MenuItemKind::plain, "Saves folder", "", false);
  const MenuItemId under_hidden = model.add(folder, MenuItemKind::plain, "Open folder", "", false);
  // The folder is hidden after its child is added, so the child itself is not marked hidden; it is
  // unreachable only through its parent.
  model.setHidden(folder, true);
  const MenuSnapshot menu = model.snapshot();

  // dbusmenu ids are the model's plus one; 0 is the root.
  struct Case {
    const char* name;
    std::int32_t id;
    bool exists;
    std::optional<MenuItemId> target;
  };
  // With seven model items, valid dbusmenu ids run from 0 (the root) to 7. Both 8 and -1 are
  // therefore outside the menu.
  const Case cases[] = {
      {"plain item", plain + 1, true, plain},
      {"check box in a sub-menu", child + 1, true, child},
      {"parent", parent + 1, true, std::nullopt},
      {"separator", separator + 1, true, std::nullopt},
      {"hidden item", hidden + 1, true, std::nullopt},
      {"item of a hidden sub-menu", under_hidden + 1, true, std::nullopt},
      {"root", 0, true, std::nullopt},
      {"past the last item", static_cast<std::int32_t>(menu.items.size()) + 1, false, std::nullopt},
      {"negative", -1, false, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(dbusmenuHas(menu, c.id), c.exists);
    // Only a shown item that has no children and is not a separator yields a target, which is the
    // dbusmenu id minus one. Every other existing id gives none.
    EXPECT_EQ(dbusmenuClickTarget(menu, c.id), c.target);
  }
}

}  // namespace
}  // namespace vaultmere
