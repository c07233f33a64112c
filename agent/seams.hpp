// Everything the watcher and the menu reach outside the process through: the
// dialogs, the game test, the login item, the installer, the executable path,
// the update address and client, and the clock. `app.cpp` fills one with the
// real parts (`realSeams`); tests start from that and replace what they need.
// Nothing else fills in a default.
//
// A `Seams` is handed over by value before any thread starts and never changes
// afterwards, so any thread may call its operations. Each dialog blocks its
// calling thread until answered.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <utility>

#include "error.hpp"
#include "files.hpp"
#include "loop_periods.hpp"
#include "update.hpp"

namespace vaultmere {

class HttpClient;

// The answer to a conflict between a local save and the service's newer one.
enum ConflictChoice : int {
  ConflictSkip = 0,
  ConflictKeepLocal = 1,
  ConflictUseServer = 2,
};

struct Seams {
  // ---- Dialogs ----
  std::function<Result<bool>(const std::string&)> confirmPull;
  std::function<Result<ConflictChoice>(const std::string&)> resolveConflict;
  std::function<Result<bool>(const std::string&)> confirmUpdate;
  std::function<Result<bool>(const std::string&, const std::string&)> confirmUpdateFound;
  // A notice with an OK button (About, and the agent's own notices).
  std::function<Status(const std::string&)> showMessage;
  // The token question, given the server URL; the trimmed answer.
  std::function<Result<std::string>(const std::string&)> promptToken;
  // The folder picker, given the current folder; the trimmed answer.
  std::function<Result<std::string>(const std::string&)> promptSavesDir;
  // Hands a path to the system's opener; only a failure to start is an error.
  std::function<Status(const std::string&)> openPath;

  // ---- The game test: given the saves folder and the reference time, whether
  // the game seems to be running, and why ----
  std::function<std::pair<bool, std::string>(const std::string&,
                                             std::chrono::system_clock::time_point)>
      gameRunning;

  // ---- The login item ----
  std::function<Status(const std::string&)> enableLoginItem;
  std::function<Status()> disableLoginItem;
  std::function<std::string()> loginItemTarget;

  // ---- Self-update ----
  // Installs the downloaded archive over the executable at the path.
  std::function<Status(const std::string&, const UpdateFile&, const std::string&)> applyUpdate;
  std::function<Result<std::string>()> execPath;
  // The manifest address, the client that fetches it and the archives, and
  // the running version; `realSeams` fills them, nothing falls back later.
  std::string updateURL;
  std::shared_ptr<const HttpClient> updateHTTP;
  std::string currentVersion;
  // Which of the manifest's archives this machine takes.
  UpdatePlatform updatePlatform;

  // ---- The file operations a pull's writes and backups go through ----
  FileOps files;

  // ---- Time ----
  std::function<std::chrono::system_clock::time_point()> now;
  LoopPeriods periods;
};

// Shows a notice; logs "Could not show dialog: %v" on failure.
void notify(const Seams& seams, const std::string& message);

}  // namespace vaultmere
