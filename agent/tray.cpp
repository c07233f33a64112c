#include "tray.hpp"

#include <thread>
#include <utility>
#include <vector>

#include "config.hpp"
#include "icon.hpp"
#include "log.hpp"
#include "text.hpp"
#include "version.hpp"

namespace vaultmere {

namespace {

std::string_view imageFor(State state) {
  switch (state) {
    case StatePaused:
      return iconPaused();
    case StateError:
      return iconError();
    default:
      // Any value the watcher does not define is drawn as normal.
      return iconNormal();
  }
}

}  // namespace

std::optional<std::string_view> iconState::report(State reported) {
  std::lock_guard lock(mu);
  state = reported;
  if (active) return std::nullopt;
  return imageFor(state);
}

std::string_view iconState::setActive(bool on) {
  std::lock_guard lock(mu);
  active = on;
  if (active) return iconActive();
  return imageFor(state);
}

std::string aboutText(const std::string& version, const std::string& url,
                      const std::string& saves_dir, const std::string& mode,
                      const std::string& config_dir) {
  const char* mode_name = mode == kSyncModeTwoWay ? "Two-way" : "Push only";
  return "Vaultmere Agent " + version + "\nServer: " + url + "\nSaves folder: " + saves_dir +
         "\nSync mode: " + mode_name + "\nConfig & logs: " + config_dir +
         "\n\nUnofficial fan-made tool \u2014 not affiliated with Blizzard Entertainment.";
}

tray::tray(MenuBar& bar, std::shared_ptr<Watcher> w, std::shared_ptr<Client> c, Seams seams)
    : bar_(bar), seams_(std::move(seams)), watcher(std::move(w)), client(std::move(c)) {}

tray::clickItems tray::buildMenu() {
  bar_.setTitle("");
  bar_.setTooltip(std::string("Vaultmere Agent ") + Version);

  // One reading of the mode drives both mode check boxes and the pull item,
  // so they can never disagree with each other.
  const bool two_way = watcher->SyncMode() == kSyncModeTwoWay;
  const double interval = watcher->PollInterval();

  mToggle = bar_.addItem("Pause sync", "Pause or resume watching for save changes");
  const MenuItemId poll_menu = bar_.addItem("Poll interval", "How often to scan the saves folder");
  for (std::size_t i = 0; i < pollChoices.size(); ++i) {
    // Exact equality on purpose: an interval set elsewhere (10 seconds from the
    // command line) matches no row and leaves all four unchecked.
    mPolls[i] = bar_.addSubCheckbox(poll_menu, std::string(pollChoices[i].label), "",
                                    pollChoices[i].seconds == interval);
  }
  const MenuItemId mode_menu = bar_.addItem("Sync mode", "Choose how saves are reconciled");
  mModePush = bar_.addSubCheckbox(mode_menu, "Push only",
                                  "Only upload local changes; never write to disk", !two_way);
  mModeTwoWay = bar_.addSubCheckbox(
      mode_menu, "Two-way", "Also offer to pull newer server saves (with confirmation)", two_way);
  mMapSync = bar_.addCheckbox("Sync map exploration",
                              "Also sync each character's explored-map files across machines",
                              watcher->MapSyncEnabled());
  mStartAtLogin =
      bar_.addCheckbox("Start with system", "Launch the agent automatically when you log in",
                       watcher->StartAtLoginEnabled());
  const MenuItemId pull =
      bar_.addItem("Pull latest now", "Check the server for newer saves and pull them");
  if (!two_way) bar_.hide(pull);
  mPull = pull;
  bar_.addSeparator();

  clickItems items{};
  const MenuItemId folder_menu = bar_.addItem("Saves folder", "The folder the agent watches");
  items.openFolder = bar_.addSubItem(folder_menu, "Open folder", "Reveal the watched folder");
  items.changeFolder =
      bar_.addSubItem(folder_menu, "Change folder", "Watch a different saves folder");
  items.openLogs = bar_.addItem("Open logs", "Open the agent log file");
  bar_.addSeparator();

  mResetTok = bar_.addItem("Reset token", "Clear the stored token and enter a new one");
  items.about = bar_.addItem("About Vaultmere Agent", "Version and configuration details");
  items.checkUpdates = bar_.addItem("Check for updates\u2026", "Check now for a newer version");
  const MenuItemId update =
      bar_.addItem("Update", "Download and install the newest version, then restart");
  // Hidden whatever the update state: the watch loop's first check shows it.
  bar_.hide(update);
  mUpdate = update;
  bar_.addSeparator();

  items.quit = bar_.addItem("Quit", "Stop the agent");
  return items;
}

void tray::onReady() {
  const clickItems items = buildMenu();

  // The callbacks hold the tray weakly: the watcher lives as long as the tray
  // does, and a strong reference back would keep both alive for ever.
  std::weak_ptr<tray> weak = weak_from_this();
  watcher->SetStatusFunc([weak](State state, const std::string& text) {
    if (auto self = weak.lock()) self->render(state, text);
  });
  watcher->SetNewerFunc([weak](int count) {
    if (auto self = weak.lock()) self->renderNewer(count);
  });
  watcher->SetActivityFunc([weak](bool active) {
    if (auto self = weak.lock()) self->renderActivity(active);
  });
  watcher->SetUpdateFunc([weak](updateUIState state, const std::string& version) {
    if (auto self = weak.lock()) self->renderUpdate(state, version);
  });

  // None of these threads is ever joined: at quit the process ends and cuts
  // them off wherever they are.
  std::thread([w = watcher] { w->Start(); }).detach();
  std::thread([self = shared_from_this(), items] { self->dispatchClicks(items); }).detach();
  for (std::size_t i = 0; i < pollChoices.size(); ++i) {
    std::thread([self = shared_from_this(), i, item = mPolls[i]] {
      self->listenPoll(i, item);
    }).detach();
  }
}

void tray::dispatchClicks(clickItems items) {
  const std::array<MenuItemId, 14> waited = {
      mToggle,        *mPull,           mModePush,
      mModeTwoWay,    mMapSync,         mStartAtLogin,
      *mUpdate,       items.openFolder, items.changeFolder,
      items.openLogs, items.about,      items.checkUpdates,
      mResetTok,      items.quit,
  };
  while (true) {
    const std::optional<MenuItemId> clicked = bar_.waitClick(waited);
    if (!clicked) return;  // the facility has stopped
    // A failing action must not end the dispatcher, and with it the menu.
    bool go_on = true;
    runLogged("Menu action", [&] { go_on = dispatchOne(*clicked, items); });
    if (!go_on) return;
  }
}

bool tray::dispatchOne(MenuItemId clicked, const clickItems& items) {
  if (clicked == mToggle) {
    // The watcher's flag, not the item's title: a report may not have
    // retitled the item yet.
    watcher->SetPaused(!watcher->Paused());
  } else if (clicked == *mPull) {
    watcher->RequestPull();
  } else if (clicked == mModePush) {
    setMode(kSyncModePush);
  } else if (clicked == mModeTwoWay) {
    setMode(kSyncModeTwoWay);
  } else if (clicked == mMapSync) {
    toggleMapSync();
  } else if (clicked == mStartAtLogin) {
    toggleStartAtLogin();
  } else if (clicked == *mUpdate) {
    watcher->RequestUpdate();
  } else if (clicked == items.openFolder) {
    if (Status opened = seams_.openPath(watcher->SavesDir()); !opened) {
      logLine("Could not open saves folder: " + opened.error().message());
    }
  } else if (clicked == items.changeFolder) {
    changeSavesDir();
  } else if (clicked == items.openLogs) {
    Result<std::string> path = LogPath();
    if (!path) return true;
    if (Status opened = seams_.openPath(*path); !opened) {
      logLine("Could not open logs: " + opened.error().message());
    }
  } else if (clicked == items.about) {
    showAbout();
  } else if (clicked == items.checkUpdates) {
    watcher->RequestCheck();
  } else if (clicked == mResetTok) {
    resetToken();
  } else if (clicked == items.quit) {
    bar_.quit();
    return false;
  }
  return true;
}

void tray::listenPoll(std::size_t index, MenuItemId item) {
  // Each row has a listener of its own so that a dialog open on the
  // dispatcher never swallows an interval change.
  while (bar_.waitClick(std::span(&item, 1))) {
    runLogged("Menu action", [&] {
      watcher->SetInterval(pollChoices[index].seconds);
      syncPollChecks(index);
    });
  }
}

void tray::render(State state, const std::string& text) {
  if (std::optional<std::string_view> image = icon.report(state)) bar_.setImage(*image);
  // The watcher's flag, not the reported state: an error reported while
  // paused must not offer to pause again.
  const bool paused = state == StatePaused || watcher->Paused();
  bar_.setItemTitle(mToggle, paused ? "Resume sync" : "Pause sync");
  bar_.setTooltip(std::string("Vaultmere Agent ") + Version + " \u2014 " + text);
}

void tray::renderNewer(int count) {
  if (!mPull) return;
  if (count > 0) {
    bar_.setItemTitle(*mPull, "Pull latest now (" + std::to_string(count) + " newer)");
  } else {
    bar_.setItemTitle(*mPull, "Pull latest now");
  }
}

void tray::renderActivity(bool active) {
  // The image is chosen under the icon's lock and set after it is released.
  bar_.setImage(icon.setActive(active));
}

void tray::renderUpdate(updateUIState state, const std::string& version) {
  if (!mUpdate) return;
  switch (state) {
    case updateAvailable:
      // Title first, so the item never appears with a stale title.
      bar_.setItemTitle(*mUpdate, "Update to " + version + "\u2026");
      bar_.show(*mUpdate);
      break;
    case updateFailed:
      bar_.setItemTitle(*mUpdate, "Update failed \u2014 see log");
      bar_.show(*mUpdate);
      break;
    default:
      bar_.hide(*mUpdate);
      break;
  }
}

void tray::setMode(const std::string& mode) {
  watcher->SetSyncMode(mode);
  if (mode == kSyncModeTwoWay) {
    bar_.check(mModeTwoWay);
    bar_.uncheck(mModePush);
    if (mPull) bar_.show(*mPull);
  } else {
    bar_.check(mModePush);
    bar_.uncheck(mModeTwoWay);
    if (mPull) bar_.hide(*mPull);
  }
}

void tray::toggleMapSync() {
  const bool on = !bar_.checked(mMapSync);
  watcher->SetMapSync(on);
  if (on) {
    bar_.check(mMapSync);
  } else {
    bar_.uncheck(mMapSync);
  }
}

void tray::toggleStartAtLogin() {
  const bool was_on = bar_.checked(mStartAtLogin);
  if (Status changed = watcher->SetStartAtLogin(!was_on); !changed) {
    logLine(std::string("Could not ") + (was_on ? "disable" : "enable") +
            " start-at-login: " + changed.error().message());
  }
  // The stored setting, not the wish: after a failure the mark must still say
  // what the login item really is.
  if (watcher->StartAtLoginEnabled()) {
    bar_.check(mStartAtLogin);
  } else {
    bar_.uncheck(mStartAtLogin);
  }
}

void tray::syncPollChecks(std::size_t index) {
  for (std::size_t i = 0; i < mPolls.size(); ++i) {
    if (i == index) {
      bar_.check(mPolls[i]);
    } else {
      bar_.uncheck(mPolls[i]);
    }
  }
}

void tray::changeSavesDir() {
  Result<std::string> chosen = seams_.promptSavesDir(watcher->SavesDir());
  if (!chosen) {
    logLine("Saves folder picker failed: " + chosen.error().message());
    return;
  }
  const std::string_view path = trimSpace(*chosen);
  if (path.empty()) return;
  // The watch loop applies the change; this only queues it.
  watcher->ChangeSavesDir(std::string(path));
}

void tray::resetToken() {
  Result<std::string> answer = seams_.promptToken(watcher->URL());
  if (!answer) {
    logLine("Token reset failed: " + answer.error().message());
    return;
  }
  const std::string token(trimSpace(*answer));
  if (token.empty()) return;
  watcher->SetToken(token);
  if (client) client->SetToken(token);
  logLine("Token updated via tray");
  // Straight to the menu, past the watcher's registry: the next status report
  // of the watcher replaces it.
  render(StateNormal, "Token updated");
}

void tray::showAbout() {
  Result<std::string> dir = ConfigDir();
  const std::string text = aboutText(Version, watcher->URL(), watcher->SavesDir(),
                                     watcher->SyncMode(), dir ? *dir : "(unknown)");
  if (Status shown = seams_.showMessage(text); !shown) {
    logLine("Could not show About dialog: " + shown.error().message());
  }
}

void RunTray(MenuBar& bar, std::shared_ptr<Watcher> watcher, std::shared_ptr<Client> client,
             Seams seams) {
  auto t = std::make_shared<tray>(bar, watcher, std::move(client), std::move(seams));
  bar.run([t] { t->onReady(); }, [] {});
  // However the menu was quit, the loop's work stops too: a pull run starts no
  // further download while the process ends.
  watcher->Stop();
}

}  // namespace vaultmere
