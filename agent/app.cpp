/*
 * Starts the agent: reads the configuration, clears files left by interrupted writes, pulls and
 * updates, checks the saves directory, then joins an HTTP client, an API client and a watcher to
 * the menu bar, which runs until the user quits. `realStartupDeps` and `realSeams` pick the
 * platform's dialogs, login item and installer, so the rest of the agent reaches the desktop only
 * through them. `runAgent` needs a valid configuration before any cleanup, and a saves directory
 * that exists before anything syncs.
 */
#include "app.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <iostream>
#include <memory>

#include "client.hpp"
#include "config.hpp"
#include "files.hpp"
#include "http.hpp"
#include "log.hpp"
#include "platform_darwin.hpp"
#include "platform_darwin_install.hpp"
#if !defined(__APPLE__)
#include "platform_linux.hpp"
#include "platform_linux_install.hpp"
#endif
#include "puller.hpp"
#include "startatlogin.hpp"
#include "startup.hpp"
#include "sync.hpp"
#include "sync_state.hpp"
#include "tray.hpp"
#include "update.hpp"
#include "version.hpp"
#include "watcher.hpp"

namespace vaultmere {
namespace {

// The dialogs and shell helpers of the desktop this build runs on: AppleScript
// and `open` on macOS, kdialog or zenity and `xdg-open` elsewhere.
#if defined(__APPLE__)
namespace desktop = ::vaultmere;
#else
namespace desktop = ::vaultmere::linux_desktop;
#endif

// The login item the desktop reads at login: launchd's on macOS, the XDG
// autostart entry elsewhere.
const LoginItem& systemLoginItem() {
#if defined(__APPLE__)
  return launchAgentItem();
#else
  return autostartItem();
#endif
}

}  // namespace

// Used only while the configuration is read; the streams are the process's own and outlive it.
StartupDeps realStartupDeps() {
  return StartupDeps{
      .prompt_token = desktop::PromptToken,
      .default_saves_dir = desktop::GetDefaultSavesDir,
      .prompt_saves_dir = desktop::PromptSavesDir,
      .out = &std::cout,
      .err = &std::cerr,
  };
}

Seams realSeams(const std::vector<std::string>& args) {
  Seams seams;
  seams.confirmPull = desktop::ConfirmPull;
  seams.resolveConflict = desktop::ResolveConflict;
  seams.confirmUpdate = desktop::ConfirmUpdate;
  seams.confirmUpdateFound = desktop::ConfirmUpdateFound;
  seams.showMessage = desktop::ShowAbout;
  seams.promptToken = desktop::PromptToken;
  seams.promptSavesDir = desktop::PromptSavesDir;
  seams.openPath = desktop::OpenPath;
  seams.gameRunning = GameLikelyRunning;
  // The three members are copied out of one login item, so enabling, disabling and the target
  // always agree.
  seams.enableLoginItem = systemLoginItem().enable;
  seams.disableLoginItem = systemLoginItem().disable;
  seams.loginItemTarget = systemLoginItem().target;
  // The relaunch arguments are computed once and captured by value, so an update later relaunches
  // the agent with the arguments it started with.
  seams.applyUpdate = [relaunch = relaunchArgs(args)](const std::string& exec_path,
                                                      const UpdateFile& file,
                                                      const std::string& bytes) {
#if defined(__APPLE__)
    return ApplyUpdate(exec_path, file, bytes, relaunch);
#else
    (void)file;
    return applyLinuxUpdate(exec_path, bytes, relaunch);
#endif
  };
  seams.updatePlatform = hostUpdatePlatform();
  seams.updateURL = updateManifestURLFromEnv();
  seams.updateHTTP = sharedUpdateClient();
  seams.execPath = currentExecPath;
  seams.currentVersion = Version;
  seams.files = systemFileOps();
  seams.now = [] { return std::chrono::system_clock::now(); };
  return seams;
}

int runAgent(const std::vector<std::string>& args, MenuBar& menu_bar,
             std::string_view menu_bar_note) {
  // The log goes to agent.log before anything else, so even -version empties it.
  setupFileLog();

  // Three outcomes: an error (logged, exit 1), an `EarlyExit` such as -version whose status is
  // returned as is, or a `Config` that the rest of the start-up uses.
  auto outcome = SetupConfig(args, realStartupDeps());
  if (!outcome) {
    logLine("Configuration error: " + outcome.error().message());
    return 1;
  }
  if (const auto* early = std::get_if<EarlyExit>(&*outcome)) return early->status;
  Config config = std::get<Config>(std::move(*outcome));

  // Runs only when the executable's path can be found; otherwise leftovers stay until a later
  // start.
  if (auto exec_path = currentExecPath()) cleanUpdateLeftovers(*exec_path);
  // A write cut off by a crash or a kill leaves its temporary file behind;
  // nothing writes there yet, so whatever carries those names is left over.
  if (auto dir = ConfigDir()) {
    // The suffix of default atomic-write options, so the cleanup matches the temporary names those
    // writes make.
    const std::string suffix = AtomicWriteOptions{}.temp_suffix;
    removeAtomicLeftovers(*dir, kConfigTempPrefix, suffix);
    removeAtomicLeftovers(*dir, kSyncStateTempPrefix, suffix);
    // Pull leftovers are cleared only when both the config directory and the backups directory
    // resolve.
    if (auto backups = Puller::backupsDir()) removePullLeftovers(config.SavesDir, *backups);
  }
  // Runs before the saves directory is checked, so the login item is repaired even when start-up
  // then fails.
  maybeHealStartAtLogin(&config, systemLoginItem());

  struct stat st {};
  // `stat` follows symbolic links, so a link to a directory passes both checks.
  if (::stat(config.SavesDir.c_str(), &st) != 0) {
    const Error err = Error::fromErrno("stat " + config.SavesDir, errno);
    logLine("Saves directory does not exist: " + config.SavesDir + " (error: " + err.message() +
            ")");
    return 1;
  }
  if (!S_ISDIR(st.st_mode)) {
    logLine("Saves directory path is not a directory: " + config.SavesDir);
    return 1;
  }

  const Seams seams = realSeams(args);
  // One 15-second timeout for every request the client sends.
  auto http = std::make_shared<HttpClient>(HttpOptions{std::chrono::seconds(15)});
  auto client = std::make_shared<Client>(config.URL, config.Token, std::move(http));
  // The configuration is moved into the watcher; nothing here reads it afterwards.
  auto watcher = std::make_shared<Watcher>(std::move(config), client, seams);
  if (!menu_bar_note.empty()) logLine(menu_bar_note);
  // Blocks on this thread until Quit; only then does the agent exit with 0.
  RunTray(menu_bar, watcher, client, seams);
  return 0;
}

}  // namespace vaultmere
