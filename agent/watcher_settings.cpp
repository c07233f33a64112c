// The settings operations. Each changes the in-memory settings, then, with no
// lock held, tells the rest of the system and saves the whole configuration.
#include "log.hpp"
#include "startatlogin.hpp"
#include "text.hpp"
#include "watcher.hpp"

namespace vaultmere {

// The paused flag is not persisted; posting the restart makes the loop wake and take the change on
// its next pass.
void Watcher::SetPaused(bool paused) {
  board_.setPaused(paused);
  restartPollTimer();
  if (paused) {
    status(StatePaused, "Sync paused");
  } else {
    status(StateNormal, "Watching for changes");
  }
}

void Watcher::SetInterval(double seconds) {
  settings_.setInterval(seconds);
  restartPollTimer();
  logLine("Poll interval set to " + formatG(seconds) + "s");
  persistConfig();
}

void Watcher::SetSyncMode(const std::string& mode) {
  // Any mode the settings store other than two-way is treated as push-only. Switching to two-way
  // queues a pull at once; switching away drops every error and the newer count, which only the
  // pull side keeps current.
  const bool two_way = settings_.setSyncMode(mode) == kSyncModeTwoWay;
  logLine(two_way ? "Sync mode set to two-way" : "Sync mode set to push-only");
  persistConfig();
  if (two_way) {
    RequestPull();
  } else {
    clearErrs();
    setNewer(0);
    status(StateNormal, "Watching for changes");
  }
}

void Watcher::SetMapSync(bool on) {
  settings_.setMapSync(on);
  if (on) {
    logLine("Sync map exploration enabled");
  } else {
    // Only errors keyed with the sidecar prefix go; save-file and manifest errors stay.
    clearErrsFunc([](const std::string& key) { return key.starts_with(kSidecarKeyPrefix); });
    logLine("Sync map exploration disabled");
  }
  persistConfig();
}

void Watcher::SetToken(const std::string& token) {
  settings_.setToken(token);
  persistConfig();
}

// The stored setting and the saved configuration change only after the login item was registered
// or removed; any failure returns early and leaves both as they were.
Status Watcher::SetStartAtLogin(bool on) {
  if (on) {
    auto path = resolveExecPath();
    if (!path) return fail(path.error());
    // A translocated path would not survive a relaunch, so the user is told to move the app and
    // nothing is registered.
    if (isTranslocated(*path)) {
      notify(
          "macOS is running this app from a temporary read-only location.\n\n"
          "Move Vaultmere Agent to your Applications folder with Finder, reopen it, and then "
          "turn on Start with system.");
      return fail("cannot register a login item from a translocated path");
    }
    if (auto st = seams_.enableLoginItem(*path); !st) return st;
    logLine("Start with system enabled \u2014 login item at " + seams_.loginItemTarget());
  } else {
    if (auto st = seams_.disableLoginItem(); !st) return st;
    logLine("Start with system disabled \u2014 login item removed");
  }
  settings_.setStartAtLogin(on);
  persistConfig();
  return {};
}

}  // namespace vaultmere
