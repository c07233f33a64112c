// The settings operations. Each changes the in-memory state under mu_, then,
// with no lock held, tells the rest of the system and saves the whole
// configuration through persistConfig.
#include "log.hpp"
#include "startatlogin.hpp"
#include "text.hpp"
#include "watcher.hpp"

namespace vaultmere {

void Watcher::SetPaused(bool paused) {
  {
    std::lock_guard lock(mu_);
    paused_ = paused;
  }
  wake();
  if (paused) {
    status(StatePaused, "Sync paused");
  } else {
    status(StateNormal, "Watching for changes");
  }
}

void Watcher::SetInterval(double seconds) {
  {
    std::lock_guard lock(mu_);
    interval_ = static_cast<std::int64_t>(seconds * 1e9);
    config_->PollInterval = seconds;
  }
  wake();
  logLine("Poll interval set to " + formatG(seconds) + "s");
  persistConfig();
}

void Watcher::SetSyncMode(const std::string& mode) {
  const std::string normalised = mode == "two_way" ? "two_way" : "push";
  {
    std::lock_guard lock(mu_);
    config_->SyncMode = normalised;
  }
  logLine(normalised == "two_way" ? "Sync mode set to two-way" : "Sync mode set to push-only");
  persistConfig();
  if (normalised == "two_way") {
    RequestPull();
  } else {
    clearErrs();
    setNewer(0);
    status(StateNormal, "Watching for changes");
  }
}

void Watcher::SetMapSync(bool on) {
  {
    std::lock_guard lock(mu_);
    config_->SyncMapFiles = on;
  }
  if (on) {
    logLine("Sync map exploration enabled");
  } else {
    clearErrsFunc([](const std::string& key) { return key.starts_with("__sidecar__"); });
    logLine("Sync map exploration disabled");
  }
  persistConfig();
}

void Watcher::SetToken(const std::string& token) {
  {
    std::lock_guard lock(mu_);
    config_->Token = token;
  }
  persistConfig();
}

Result<std::string> Watcher::resolveExecPath() {
  if (execPath) return execPath();
  return currentExecPath();
}

Status Watcher::SetStartAtLogin(bool on) {
  if (on) {
    auto path = resolveExecPath();
    if (!path) return fail(path.error());
    if (path->find("/AppTranslocation/") != std::string::npos) {
      notify(
          "macOS is running this app from a temporary read-only location.\n\n"
          "Move Vaultmere Agent to your Applications folder with Finder, reopen it, and then "
          "turn on Start with system.");
      return fail("cannot register a login item from a translocated path");
    }
    auto enable = enableLoginItem ? enableLoginItem : enableStartAtLogin;
    if (auto st = enable(*path); !st) return st;
    auto target = loginItemTarget ? loginItemTarget : startAtLoginTarget;
    logLine("Start with system enabled \u2014 login item at " + target());
  } else {
    auto disable = disableLoginItem ? disableLoginItem : disableStartAtLogin;
    if (auto st = disable(); !st) return st;
    logLine("Start with system disabled \u2014 login item removed");
  }
  {
    std::lock_guard lock(mu_);
    config_->StartAtLogin = on;
  }
  persistConfig();
  return {};
}

void Watcher::persistConfig() {
  std::lock_guard persist_lock(persistMu_);
  auto path = GetConfigPath();
  if (!path) {
    logLine("Could not resolve config path: " + path.error().message());
    return;
  }
  // Copied after persistMu_ is held, so the save that runs last writes the
  // newest settings whatever order concurrent changes arrive in.
  const Config copy = configCopy();
  if (auto st = SaveConfig(*path, copy); !st) {
    logLine("Could not persist config: " + st.error().message());
  }
}

void Watcher::notify(const std::string& message) {
  auto show = showMessage ? showMessage : ShowAbout;
  if (auto st = show(message); !st) logLine("Could not show dialog: " + st.error().message());
}

}  // namespace vaultmere
