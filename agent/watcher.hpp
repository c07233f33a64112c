// The watcher: the agent's one central sync object, a facade over its parts.
//
// - `Settings`: the configuration, owned by value, and its persistence;
// - `StatusBoard`: the error registry, newer count, paused flag, transfer
//   sections and the report callbacks;
// - `RequestQueues`: the one-slot queues other threads post to;
// - `LoopState`: what only the loop thread touches.
//
// All sync work runs on the watch loop's thread (`Start`), one job at a time;
// the jobs are this class's `LoopJobs` side and are not public. Other threads
// post requests, change settings and read state through the operations below.
// Reports reach the menu through the callbacks, always called with no lock
// held, on the thread that caused the report.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "client.hpp"
#include "config.hpp"
#include "error.hpp"
#include "game_guard.hpp"
#include "loop_state.hpp"
#include "pull.hpp"
#include "request_queues.hpp"
#include "seams.hpp"
#include "settings.hpp"
#include "status_board.hpp"
#include "watch_loop.hpp"

namespace vaultmere {

class Watcher final : public LoopJobs {
 public:
  // NewWatcher: cannot fail. Reads the host name and loads the sync state.
  Watcher(Config config, std::shared_ptr<Client> client, Seams seams);
  Watcher(const Watcher&) = delete;
  Watcher& operator=(const Watcher&) = delete;

  // ---- Callbacks (any thread; a later call replaces the earlier one) ----
  void SetStatusFunc(StatusFunc f) { board_.setStatusFunc(std::move(f)); }
  void SetNewerFunc(NewerFunc f) { board_.setNewerFunc(std::move(f)); }
  void SetActivityFunc(ActivityFunc f) { board_.setActivityFunc(std::move(f)); }
  void SetUpdateFunc(UpdateFunc f) { board_.setUpdateFunc(std::move(f)); }

  // ---- Status and error registry (any thread) ----
  void status(State state, const std::string& text) { board_.status(state, text); }
  void setErr(const std::string& key, const std::string& message) { board_.setErr(key, message); }
  void clearErr(const std::string& key) { board_.clearErr(key); }
  void clearErrsFunc(const std::function<bool(const std::string&)>& pred) {
    board_.clearErrsFunc(pred);
  }
  void clearErrs() { board_.clearErrs(); }
  void setNewer(int n) { board_.setNewer(n); }
  void enterTransfers() { board_.enterTransfers(); }
  void leaveTransfers() { board_.leaveTransfers(); }
  void noteTransfer() { board_.noteTransfer(); }

  // ---- Getters (any thread) ----
  [[nodiscard]] std::string SyncMode() const { return settings_.syncMode(); }
  [[nodiscard]] bool MapSyncEnabled() const { return settings_.mapSyncEnabled(); }
  [[nodiscard]] bool StartAtLoginEnabled() const { return settings_.startAtLogin(); }
  [[nodiscard]] std::string SavesDir() const { return settings_.savesDir(); }
  [[nodiscard]] bool Paused() const { return board_.paused(); }
  [[nodiscard]] std::chrono::nanoseconds currentInterval() const override {
    return settings_.currentInterval();
  }
  [[nodiscard]] double PollInterval() const { return settings_.pollInterval(); }
  [[nodiscard]] std::string URL() const { return settings_.url(); }
  [[nodiscard]] Config configCopy() const { return settings_.copy(); }
  [[nodiscard]] const std::string& Machine() const { return machine_; }

  // ---- Requests (any thread; none waits for the work) ----
  void wake() { queues_.post(RequestQueues::Signal::reset); }
  void RequestPull() { queues_.post(RequestQueues::Signal::pull); }
  void RequestCheck() { queues_.post(RequestQueues::Signal::check); }
  void RequestUpdate() { queues_.post(RequestQueues::Signal::update); }
  // Blocks only while another folder change is still waiting.
  void ChangeSavesDir(const std::string& path) { queues_.postDir(path); }

  // ---- Settings (menu threads) ----
  void SetPaused(bool paused);
  void SetInterval(double seconds);
  void SetSyncMode(const std::string& mode);
  void SetMapSync(bool on);
  void SetToken(const std::string& token);
  [[nodiscard]] Status SetStartAtLogin(bool on);
  [[nodiscard]] Result<std::string> resolveExecPath() { return seams_.execPath(); }
  // Writes the whole configuration; serialised before any settings lock.
  void persistConfig() { settings_.persist(); }
  // Shows a notice; logs "Could not show dialog: %v" on failure.
  void notify(const std::string& message);

  // ---- The loop ----
  // Runs the watch loop on the calling thread; returns only after `Stop`.
  void Start();
  // Makes `Start` return at its next wait. The agent itself never stops the loop.
  void Stop() { queues_.stop(); }

 private:
  // ---- The loop's jobs (loop thread only) ----
  void announce() override;
  void scanIfActive() override;
  [[nodiscard]] bool twoWay() const override { return settings_.twoWay(); }
  void runPull() override;
  void runUpdate() override;
  void runManualCheck() override;
  void periodicSyncCheck() override;
  void checkForUpdate() override;
  bool applyDirChange(const std::string& path) override;
  void idle() override;

  // True when a pulled file may be written now; refusals are logged and shown.
  [[nodiscard]] bool guardAllowsWrite(std::chrono::system_clock::time_point reference) {
    return GameGuard(seams_.gameRunning, board_).allowsWrite(SavesDir(), reference);
  }

  // ---- Self-update (loop thread only) ----
  // What one check found: nothing to report (a failure, a development build,
  // no archive for this platform), up to date, or a newer version offered;
  // with the manifest's version for the last two.
  enum class UpdateCheck { nothing, upToDate, offered };
  struct UpdateCheckResult {
    UpdateCheck outcome = UpdateCheck::nothing;
    std::string latest;
  };
  [[nodiscard]] UpdateCheckResult checkUpdate();
  // Asks, then installs on yes; `ask` is the confirmation dialog to use.
  void confirmAndApply(const std::string& version, const std::function<Result<bool>()>& ask);
  void applyOfferedUpdate();
  void deferUpdateForGame(const std::string& reason);
  void deferUpdateForTranslocation();
  [[nodiscard]] std::string buildVersion() const;

  // ---- Push side (loop thread only) ----
  void Scan();
  void upload(const std::string& name, const std::string& path, const std::string& bytes,
              const std::string& hash);
  void logOnce(const std::string& key, const std::string& line) { loop_.logOnce(key, line); }
  void recordSync(const std::string& name, const std::string& hash);
  [[nodiscard]] std::string lastSyncSHA(const std::string& name) const;

  // ---- Map sidecar push (loop thread only) ----
  // One sidecar file as read from the saves folder.
  struct localSidecar {
    std::string name;  // within the saves folder
    std::string sha;   // SHA-256 of `data`, lower-case hex
    std::string data;
  };
  // The sidecars of the character whose save has the base name `base`, in
  // name order: ".map" or ".ma0"-".ma9" (any letter case) after exactly that
  // base. What is not a regular file or cannot be read is left out. An error
  // only when the folder cannot be listed.
  [[nodiscard]] static Result<std::vector<localSidecar>> collectSidecars(const std::string& dir,
                                                                         const std::string& base);
  // Tries the characters whose sidecars could not be sent earlier.
  void retryPendingSidecars();
  // Sends the character's sidecars whose digest differs from the sync state,
  // all in one request; on any failure keeps the character for a retry.
  void pushSidecars(const std::string& base, const std::string& character);
  void markSidecarRetry(const std::string& base, const std::string& character);

  // ---- Pull (loop thread only) ----
  using TimePoint = std::chrono::system_clock::time_point;
  // The digest of the saves folder's file of that name; absent when it cannot
  // be read (missing, not permitted, not a regular file, too large).
  [[nodiscard]] std::optional<std::string> localSHA(const std::string& name) const;
  // Fetches the manifest and decides every listed save; logs the names it
  // refuses and records the local files that already match. The manifest's
  // error comes back unchanged.
  [[nodiscard]] Result<Evaluation> evaluate();
  // Reports the count of newer saves; does nothing on any error.
  void refreshNewer();
  void reportPullError(const Error& err);
  // Drops registry entries of files the service no longer lists.
  void pruneFileErrs(const std::set<std::string>& listed);
  // Downloads, verifies and writes one save, then its sidecars.
  void applyCandidate(TimePoint start, const candidate& c);
  // "Use server": the local copy goes to the service as a non-current backup first.
  void useServer(TimePoint start, const candidate& c);
  // "Keep local": uploads the local copy, only when it is a complete save.
  void pushLocalNow(const candidate& c);
  // Records a file the pull wrote: `written_sha` (of the bytes on disk) for
  // the scan, `service_sha` (as the service sent it) in the sync state.
  void recordPulled(const std::string& name, const std::string& written_sha,
                    const std::string& service_sha);
  // The agent's own backups folder. Never a shared temporary folder: without
  // the agent's folder there is nowhere private to keep a copy.
  [[nodiscard]] static Result<std::string> backupsDir();
  // Brings down the character's map sidecars that differ from the service's.
  void applySidecars(TimePoint start, const candidate& c);
  // The path the scan uses for the file of that name.
  [[nodiscard]] std::string savePath(const std::string& name) const;
  // True when the file's digest `now` is the one the evaluation saw; otherwise
  // logs that it changed and leaves it for the next run.
  [[nodiscard]] bool unchangedSince(const std::string& name, const std::optional<std::string>& seen,
                                    const std::optional<std::string>& now);

  const Seams seams_;
  const std::shared_ptr<Client> client_;
  std::string machine_;  // set once
  Settings settings_;
  StatusBoard board_;
  RequestQueues queues_;
  LoopState loop_;
};

// The part of a file name before its extension ("Hero.d2s" -> "Hero").
std::string sidecarBase(const std::string& name);

// The shared-stash format check: a chain of sections ending at the end.
bool validStash(std::string_view bytes);
// The character-save header check: magic word and length word.
bool validCharacter(std::string_view bytes);

}  // namespace vaultmere
