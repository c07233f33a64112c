// The menu model alone: what a facility reads from it (the tree with ids, in
// menu order), when it hears of a change, and which item a title chooses.
#include "menu_model.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <expected>
#include <functional>
#include <string>
#include <vector>

#include "icon.hpp"

namespace vaultmere {
namespace {

// Pause, a sub-menu of two check boxes, a separator, a hidden parent with one
// child, and Quit.
struct Built {
  // The ids are the values add returned, listed in creation order.
  MenuItemId pause, poll, fast, slow, separator, folder, open, quit;
};

// The eight adds run in this order, so the ids come out as 0 through 7; the snapshot test checks
// that each id is its index in items. A parent of -1 puts an item at the top level, and the last
// argument is its checked state. The folder is hidden only after its child exists.
Built build(MenuModel& m) {
  Built b{};
  b.pause = m.add(-1, MenuItemKind::plain, "Pause sync", "Pause or resume", false);
  b.poll = m.add(-1, MenuItemKind::plain, "Poll interval", "", false);
  b.fast = m.add(b.poll, MenuItemKind::checkbox, "2 seconds", "", true);
  b.slow = m.add(b.poll, MenuItemKind::checkbox, "1 minute", "", false);
  b.separator = m.add(-1, MenuItemKind::separator, "", "", false);
  b.folder = m.add(-1, MenuItemKind::plain, "Saves folder", "", false);
  b.open = m.add(b.folder, MenuItemKind::plain, "Open folder", "", false);
  b.quit = m.add(-1, MenuItemKind::plain, "Quit", "Stop the agent", false);
  m.setHidden(b.folder, true);
  return b;
}

TEST(MenuModelTest, SnapshotIsTheTreeWithIdsInMenuOrder) {
  MenuModel m;
  const Built b = build(m);
  m.setTitle("title");
  m.setTooltip("tip");
  const MenuSnapshot s = m.snapshot();
  // top holds only the top-level ids, in the order they were added; children appear only under
  // their parent.
  EXPECT_EQ(s.top, (std::vector<MenuItemId>{b.pause, b.poll, b.separator, b.folder, b.quit}));
  ASSERT_EQ(s.items.size(), 8u);
  for (std::size_t i = 0; i < s.items.size(); ++i) EXPECT_EQ(s.items[i].id, static_cast<int>(i));
  const MenuItem& poll = s.items[static_cast<std::size_t>(b.poll)];
  EXPECT_EQ(poll.children, (std::vector<MenuItemId>{b.fast, b.slow}));
  const MenuItem& fast = s.items[static_cast<std::size_t>(b.fast)];
  EXPECT_EQ(fast.parent, b.poll);
  EXPECT_EQ(fast.kind, MenuItemKind::checkbox);
  EXPECT_TRUE(fast.checked);
  EXPECT_TRUE(s.items[static_cast<std::size_t>(b.folder)].hidden);
  EXPECT_EQ(s.items[static_cast<std::size_t>(b.separator)].kind, MenuItemKind::separator);
  EXPECT_EQ(s.title, "title");
  EXPECT_EQ(s.tooltip, "tip");
  // With no image ever set, the icon name is "none" and there is no image.
  EXPECT_EQ(s.icon, "none");
  EXPECT_EQ(s.image, nullptr);
}

// The callback re-enters the model through self, which can be set only after m is built. Calling
// snapshot from inside the announcement shows the model's lock is no longer held. seen records the
// revision each announcement could read, so it must already include the change.
TEST(MenuModelTest, EveryChangeIsAnnouncedOutsideTheLockAndNothingElseIs) {
  MenuModel* self = nullptr;
  std::vector<std::uint64_t> seen;  // the revision each announcement could read
  MenuModel m([&] { seen.push_back(self->snapshot().revision); });
  self = &m;
  const Built b = build(m);
  // 9 is the eight adds plus the one setHidden.
  EXPECT_EQ(seen.size(), 9u);  // eight items and one hide
  seen.clear();

  struct Step {
    const char* name;
    std::function<void()> act;
    bool announced;
  };
  // Four real changes each bump the revision by one and announce once. A title for a separator,
  // the unknown id 99, and an add under a separator (which returns -1) change nothing and announce
  // nothing.
  const Step steps[] = {
      {"title", [&] { m.setItemTitle(b.pause, "Resume sync"); }, true},
      {"check", [&] { m.setChecked(b.slow, true); }, true},
      {"show", [&] { m.setHidden(b.folder, false); }, true},
      {"image", [&] { m.setImage(iconPaused()); }, true},
      {"a separator is no item", [&] { m.setItemTitle(b.separator, "x"); }, false},
      {"out of range", [&] { m.setChecked(99, true); }, false},
      {"a separator parents nothing",
       [&] { EXPECT_EQ(m.add(b.separator, MenuItemKind::plain, "x", "", false), -1); }, false},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    const std::uint64_t before = m.snapshot().revision;
    const std::size_t heard = seen.size();
    step.act();
    EXPECT_EQ(seen.size(), heard + (step.announced ? 1 : 0));
    EXPECT_EQ(m.snapshot().revision, before + (step.announced ? 1 : 0));
    if (step.announced) {
      // The announced revision is already before + 1, so the revision is updated before the
      // callback runs.
      EXPECT_EQ(seen.back(), before + 1);
    }
  }
  const MenuSnapshot s = m.snapshot();
  EXPECT_EQ(s.icon, "paused");
  ASSERT_NE(s.image, nullptr);
  EXPECT_EQ(*s.image, iconPaused());
  // A single setImage leaves image_revision at 1 and names the icon "paused".
  EXPECT_EQ(s.image_revision, 1u);
}

TEST(MenuModelTest, ATitleChoosesTheFirstShownItemThatIsNoParent) {
  MenuModel m;
  const Built b = build(m);
  // This ninth add gets id 8. It sits under Poll interval, so in menu order (pause, poll, fast,
  // slow, 8, separator, folder, open, quit) it comes before the top-level Quit, whose id is 7.
  m.add(b.poll, MenuItemKind::plain, "Quit", "", false);  // same title, earlier in menu order
  struct Case {
    const char* title;
    std::expected<MenuItemId, TitleMiss> expected;
  };
  // A matching title that belongs to a parent gives TitleMiss::parent. An item under a hidden
  // parent counts as not shown.
  const Case cases[] = {
      {"2 seconds", b.fast},
      {"Quit", 8},  // the sub-item comes first in menu order, though made last
      {"Poll interval", std::unexpected(TitleMiss::parent)},
      {"Open folder", std::unexpected(TitleMiss::none)},  // under a hidden parent
      {"", std::unexpected(TitleMiss::none)},             // separators have no title
      {"Nope", std::unexpected(TitleMiss::none)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.title);
    EXPECT_EQ(m.shownItem(c.title), c.expected);
  }
}

TEST(MenuModelTest, TheBlockShowsTitleAndTooltipsOnRequest) {
  MenuModel m;
  build(m);
  m.setTooltip("tip\n2");
  m.setTitle("T");
  // Plain items print as "- ", check boxes as "[x]" or "[ ]", and a separator as "---". Children
  // are indented two spaces, a hidden item is marked "(hidden)", and the newline in the tooltip is
  // escaped as \n.
  EXPECT_EQ(m.block(),
            "icon: none\ntooltip: tip\\n2\n"
            "- Pause sync\n- Poll interval\n  [x] 2 seconds\n  [ ] 1 minute\n---\n"
            "- Saves folder (hidden)\n  - Open folder\n- Quit\nend\n");
  // The title line, and the " // " tooltip after each item that has one, appear only when
  // requested; items with an empty tooltip get no suffix.
  EXPECT_EQ(m.block({.title = true, .tooltips = true}),
            "icon: none\ntooltip: tip\\n2\ntitle: \"T\"\n"
            "- Pause sync  // Pause or resume\n- Poll interval\n  [x] 2 seconds\n"
            "  [ ] 1 minute\n---\n- Saves folder (hidden)\n  - Open folder\n"
            "- Quit  // Stop the agent\nend\n");
}

}  // namespace
}  // namespace vaultmere
