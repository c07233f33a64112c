// The menu-bar interface: the status item, its menu, the threads that turn
// clicks into calls on the watcher, and the rendering of the watcher's reports.
//
// The menu code knows the facility only through `MenuBar`; it never learns
// which one it runs on.
#pragma once

#include <array>
#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "client.hpp"
#include "menubar.hpp"
#include "seams.hpp"
#include "update.hpp"
#include "watcher.hpp"

namespace vaultmere {

// One row of the poll-interval sub-menu.
struct pollChoice {
  std::string_view label;
  double seconds;
};

inline constexpr std::array<pollChoice, 4> pollChoices = {{
    {"2 seconds", 2},
    {"5 seconds", 5},
    {"15 seconds", 15},
    {"1 minute", 60},
}};

// Chooses the status item's image. While a transfer is shown the activity
// image stays up whatever states are reported; when it ends, the image of the
// last reported state comes back. Safe on any thread.
class iconState {
 public:
  // Records the state; the image to show now, or none while a transfer is
  // being shown.
  [[nodiscard]] std::optional<std::string_view> report(State state);
  // Records the flag; the image to show now.
  [[nodiscard]] std::string_view setActive(bool active);

 private:
  std::mutex mu;  // guards state and active; never held while another lock is taken
  State state = StateNormal;
  bool active = false;
};

// The About text: version, server, saves folder, the mode's display name and
// the configuration folder.
[[nodiscard]] std::string aboutText(const std::string& version, const std::string& url,
                                    const std::string& saves_dir, const std::string& mode,
                                    const std::string& config_dir);

// The menu-bar interface object. One lives for the whole process; the threads
// `onReady` starts share it, so it is always held by a shared_ptr.
//
// The facility must outlive every thread that `onReady` starts: the watch loop
// reaches it through the report callbacks for as long as it runs.
class tray : public std::enable_shared_from_this<tray> {
 public:
  // `watcher` must not be null. The dialogs and the opener come from `seams`.
  tray(MenuBar& bar, std::shared_ptr<Watcher> watcher, std::shared_ptr<Client> client, Seams seams);
  tray(const tray&) = delete;
  tray& operator=(const tray&) = delete;

  // The ready callback: builds the menu, registers the four report callbacks,
  // then starts the watch loop, the click dispatcher and the four
  // poll-interval listeners, each on a detached thread, and returns.
  // Called once, on a facility thread.
  void onReady();

  // The clickable items that no field keeps; the click dispatcher holds them.
  struct clickItems {
    MenuItemId openFolder;
    MenuItemId changeFolder;
    MenuItemId openLogs;
    MenuItemId about;
    MenuItemId checkUpdates;
    MenuItemId quit;
  };

  // The first two steps of `onReady` alone: the status item and the whole
  // menu, read from the watcher's settings. Starts nothing.
  clickItems buildMenu();

  // ---- Report callbacks (any thread; they cannot fail) ----
  void render(State state, const std::string& text);
  // Ignored until the menu exists.
  void renderNewer(int count);
  void renderActivity(bool active);
  // Ignored until the menu exists.
  void renderUpdate(updateUIState state, const std::string& version);

  // ---- Menu actions (the click dispatcher; syncPollChecks also the listeners) ----
  void setMode(const std::string& mode);
  void toggleMapSync();
  // A failed change is logged and the check mark keeps the stored setting.
  void toggleStartAtLogin();
  // Checks the row at `index` and unchecks the others.
  void syncPollChecks(std::size_t index);
  // The folder picker, then a change request to the watch loop. Logs a failed
  // or cancelled picker.
  void changeSavesDir();
  // The token dialog, then the new token to the watcher and to the client.
  // Logs a failed or cancelled dialog; a blank answer changes nothing.
  void resetToken();
  void showAbout();

 private:
  // Handles one click at a time until "Quit" or until the facility stops.
  void dispatchClicks(clickItems items);
  // Returns false once the dispatcher must end.
  bool dispatchOne(MenuItemId clicked, const clickItems& items);
  void listenPoll(std::size_t index, MenuItemId item);

  MenuBar& bar_;
  const Seams seams_;

  std::shared_ptr<Watcher> watcher;
  std::shared_ptr<Client> client;
  iconState icon;
  // The item handles are written once by buildMenu, before any thread or
  // report callback that reads them exists.
  MenuItemId mToggle = 0;
  MenuItemId mResetTok = 0;
  std::array<MenuItemId, pollChoices.size()> mPolls{};
  std::optional<MenuItemId> mPull;  // absent until the menu exists
  MenuItemId mModePush = 0;
  MenuItemId mModeTwoWay = 0;
  MenuItemId mMapSync = 0;
  MenuItemId mStartAtLogin = 0;
  std::optional<MenuItemId> mUpdate;  // absent until the menu exists
};

// Hands the calling thread (the main thread) to the facility with the tray's
// `onReady` as the ready callback; returns when the facility's run loop ends.
void RunTray(MenuBar& bar, std::shared_ptr<Watcher> watcher, std::shared_ptr<Client> client,
             Seams seams);

}  // namespace vaultmere
