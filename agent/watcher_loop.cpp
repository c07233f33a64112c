// The watch loop: its start-up steps, the eight events it serves and the
// folder change.
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <random>
#include <vector>

#include "files.hpp"
#include "log.hpp"
#include "os.hpp"
#include "text.hpp"
#include "watcher.hpp"

namespace vaultmere {

void Watcher::ensureSeams() {
  if (!confirmPull) confirmPull = ConfirmPull;
  if (!resolveConflict) resolveConflict = ResolveConflict;
  if (!gameRunning) {
    // Until the game check exists, assume the game may be running: a write to
    // the saves folder must never happen on a guess.
    gameRunning = [](const std::string&, std::chrono::system_clock::time_point) {
      return std::pair<bool, std::string>{true, "the game check is not available"};
    };
  }
  if (!confirmUpdate) confirmUpdate = ConfirmUpdate;
  if (!confirmUpdateFound) confirmUpdateFound = ConfirmUpdateFound;
  if (!applyUpdate) {
    applyUpdate = [](const std::string&, const UpdateFile&, const std::string&) -> Status {
      return fail("installing updates is not available in this build");
    };
  }
}

void Watcher::scanIfActive() {
  if (!Paused()) Scan();
}

void Watcher::Start() {
  double poll = 0;
  {
    std::lock_guard lock(mu_);
    poll = config_->PollInterval;
  }
  const std::string dir = SavesDir();
  const std::string mode = SyncMode();
  logLine("Watching directory: " + dir + " -> " + URL() + " (poll interval: " +
          formatFixed1(poll) + "s, mode: " + mode + ")");
  status(StateNormal, "Watching for changes");
  scanIfActive();
  if (mode == "two_way") RequestPull();
  checkForUpdate();

  std::chrono::nanoseconds sync_period;
  std::chrono::nanoseconds update_period;
  {
    std::lock_guard lock(qmu_);
    sync_period = sync_check_period_;
    update_period = update_check_period_;
  }
  auto now = std::chrono::steady_clock::now();
  auto sync_due = now + sync_period;
  auto update_due = now + update_period;
  for (;;) {
    {
      std::lock_guard lock(qmu_);
      if (stop_) return;
    }
    loopPass(sync_due, update_due);
  }
}

void Watcher::loopPass(std::chrono::steady_clock::time_point& sync_due,
                       std::chrono::steady_clock::time_point& update_due) {
  using Clock = std::chrono::steady_clock;
  thread_local std::minstd_rand rng{std::random_device{}()};

  // A fresh poll timer on every pass: ticks never pile up, and the next scan
  // comes one full interval after whatever event was served.
  const auto poll_due = Clock::now() + currentInterval();
  Event event = Event::reset;
  std::string new_dir;
  std::chrono::nanoseconds sync_period;
  std::chrono::nanoseconds update_period;
  {
    std::unique_lock lock(qmu_);
    for (;;) {
      if (stop_) return;
      const auto now = Clock::now();
      Event ready[8];
      int n = 0;
      if (now >= poll_due) ready[n++] = Event::poll;
      if (pullReq_) ready[n++] = Event::pull;
      if (updateReq_) ready[n++] = Event::update;
      if (checkReq_) ready[n++] = Event::check;
      if (changeDir_) ready[n++] = Event::change_dir;
      if (now >= sync_due) ready[n++] = Event::sync_check;
      if (now >= update_due) ready[n++] = Event::update_check;
      if (reset_) ready[n++] = Event::reset;
      if (n > 0) {
        // No kind of event is preferred: whatever is not picked stays ready.
        event = ready[std::uniform_int_distribution<int>(0, n - 1)(rng)];
        break;
      }
      qcv_.wait_until(lock, std::min({poll_due, sync_due, update_due}));
    }
    switch (event) {
      case Event::pull: pullReq_ = false; break;
      case Event::update: updateReq_ = false; break;
      case Event::check: checkReq_ = false; break;
      case Event::reset: reset_ = false; break;
      case Event::change_dir:
        new_dir = std::move(*changeDir_);
        changeDir_.reset();
        break;
      default: break;
    }
    sync_period = sync_check_period_;
    update_period = update_check_period_;
  }
  if (event == Event::change_dir) qcv_.notify_all();  // a blocked ChangeSavesDir may post now

  switch (event) {
    case Event::poll: scanIfActive(); break;
    case Event::pull: runPull(); break;
    case Event::update: runUpdate(); break;
    case Event::check: runManualCheck(); break;
    case Event::change_dir:
      if (applyDirChange(new_dir)) scanIfActive();
      break;
    case Event::sync_check:
      periodicSyncCheck();
      // Counted from the end of the run, so a slow check never queues another.
      sync_due = Clock::now() + sync_period;
      break;
    case Event::update_check:
      checkForUpdate();
      update_due = Clock::now() + update_period;
      break;
    case Event::reset: break;
  }
  // A steady scan runs the same code every time, so trimming now and then is
  // enough to keep an idle agent small; trimming on every pass would only
  // make each scan fault its code back in.
  static thread_local Clock::time_point last_trim{};
  if (Clock::now() - last_trim >= std::chrono::seconds(20)) {
    trimIdleMemory();
    last_trim = Clock::now();
  }
}

bool Watcher::applyDirChange(const std::string& path) {
  const std::string trimmed(trimSpace(path));
  if (trimmed.empty()) return false;
  const std::string old_dir = SavesDir();
  if (cleanPath(trimmed) == cleanPath(old_dir)) return false;

  struct stat st {};
  if (::stat(trimmed.c_str(), &st) != 0) {
    const Error err = Error::fromErrno("stat " + trimmed, errno);
    logLine("Ignoring saves folder change: " + quote(trimmed) +
            " is not an accessible directory: " + err.message());
    return false;
  }
  if (!S_ISDIR(st.st_mode)) {
    logLine("Ignoring saves folder change: " + quote(trimmed) +
            " is not an accessible directory: <nil>");
    return false;
  }
  {
    std::lock_guard lock(mu_);
    config_->SavesDir = trimmed;
  }
  // Every file of the new folder starts unseen; what the service knows by
  // name (the sync state) and unsent map pushes stay.
  Pending.clear();
  Uploaded.clear();
  lastLine.clear();
  clearErrs();
  logLine("Saves folder changed: " + old_dir + " -> " + trimmed);
  persistConfig();
  setNewer(0);
  status(StateNormal, "Saves folder changed");
  return true;
}

// ---- Handlers that arrive with the pull, map-sidecar and update features ----

void Watcher::periodicSyncCheck() {
  if (observers.periodicSyncCheck) observers.periodicSyncCheck();
}
void Watcher::runPull() {
  ensureSeams();
  if (observers.runPull) observers.runPull();
}
void Watcher::checkForUpdate() {
  if (observers.checkForUpdate) observers.checkForUpdate();
}
void Watcher::runManualCheck() {
  ensureSeams();
  if (observers.runManualCheck) observers.runManualCheck();
}
void Watcher::runUpdate() {
  ensureSeams();
  if (observers.runUpdate) observers.runUpdate();
}
void Watcher::retryPendingSidecars() {}
void Watcher::pushSidecars(const std::string&, const std::string&) {}

}  // namespace vaultmere
