// The watcher: the agent's one central sync object.
//
// All sync work runs on the watch loop's thread (`Start`), one job at a time.
// Other threads post requests through one-slot queues, change settings through
// the settings operations and read state through the getters. Reports reach
// the menu through four callbacks, always called with no lock held, on the
// thread that caused the report.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>

#include "client.hpp"
#include "config.hpp"
#include "error.hpp"
#include "platform_darwin.hpp"
#include "sync_state.hpp"
#include "update.hpp"

namespace vaultmere {

enum State : int {
  StateNormal = 0,
  StatePaused = 1,
  StateError = 2,
};

using StatusFunc = std::function<void(State, const std::string&)>;
using NewerFunc = std::function<void(int)>;
using ActivityFunc = std::function<void(bool)>;
using UpdateFunc = std::function<void(updateUIState, const std::string&)>;

// What a scan saw of one file.
struct FileStat {
  std::int64_t Mtime = 0;  // nanoseconds since the epoch
  std::int64_t Size = 0;
  bool operator==(const FileStat&) const = default;
};

class Watcher {
 public:
  // NewWatcher: cannot fail. Reads the host name and loads the sync state.
  Watcher(std::shared_ptr<Config> config, std::shared_ptr<Client> client);
  Watcher(const Watcher&) = delete;
  Watcher& operator=(const Watcher&) = delete;

  // ---- Callbacks (any thread; a later call replaces the earlier one) ----
  void SetStatusFunc(StatusFunc f);
  void SetNewerFunc(NewerFunc f);
  void SetActivityFunc(ActivityFunc f);
  void SetUpdateFunc(UpdateFunc f);

  // ---- Status and error registry (any thread) ----
  // A normal report while errors are registered becomes the error summary.
  void status(State state, const std::string& text);
  void setErr(const std::string& key, const std::string& message);
  void clearErr(const std::string& key);
  // The predicate runs under the lock: it must be a pure test of the key.
  void clearErrsFunc(const std::function<bool(const std::string&)>& pred);
  void clearErrs();
  void setNewer(int n);

  // ---- Transfer sections (any thread) ----
  void enterTransfers();
  void leaveTransfers();
  void noteTransfer();

  // ---- Getters (any thread; read under the lock) ----
  [[nodiscard]] std::string SyncMode() const;
  [[nodiscard]] bool MapSyncEnabled() const;
  [[nodiscard]] bool StartAtLoginEnabled() const;
  [[nodiscard]] std::string SavesDir() const;
  [[nodiscard]] bool Paused() const;
  [[nodiscard]] std::chrono::nanoseconds currentInterval() const;
  [[nodiscard]] double PollInterval() const;  // the configured seconds
  // The service base URL; never changes after start-up.
  [[nodiscard]] std::string URL() const;
  [[nodiscard]] Config configCopy() const;
  [[nodiscard]] const std::string& Machine() const { return machine_; }

  // ---- Requests (any thread; none waits for the work) ----
  void wake();
  void RequestPull();
  void RequestCheck();
  void RequestUpdate();
  // Blocks only while another folder change is still waiting.
  void ChangeSavesDir(const std::string& path);

  // ---- Settings (menu threads) ----
  void SetPaused(bool paused);
  void SetInterval(double seconds);
  void SetSyncMode(const std::string& mode);
  void SetMapSync(bool on);
  void SetToken(const std::string& token);
  [[nodiscard]] Status SetStartAtLogin(bool on);
  [[nodiscard]] Result<std::string> resolveExecPath();
  // Writes the whole configuration; serialised by persistMu, taken before mu.
  void persistConfig();
  // Shows a notice through showMessage; logs "Could not show dialog: %v" on failure.
  void notify(const std::string& message);

  // ---- The loop ----
  // Runs the watch loop; returns only after `Stop` (tests).
  void Start();
  // Makes `Start` return at its next wait. The agent itself never stops the loop.
  void Stop();
  void scanIfActive();
  bool applyDirChange(const std::string& path);
  // Fills in every absent dialog, game-test and installer operation.
  void ensureSeams();

  // ---- Push side (loop thread only) ----
  void Scan();
  void upload(const std::string& name, const std::string& path, const std::string& bytes,
              const std::string& hash);
  void logOnce(const std::string& key, const std::string& line);
  void recordSync(const std::string& name, const std::string& hash);
  [[nodiscard]] std::string lastSyncSHA(const std::string& name) const;

  // ---- Handlers of the pull, sidecar and update sides (loop thread) ----
  // These grow with their own features; until then each runs only its
  // observer below, if one is set.
  void periodicSyncCheck();
  void runPull();
  void checkForUpdate();
  void runManualCheck();
  void runUpdate();
  void retryPendingSidecars();
  void pushSidecars(const std::string& base, const std::string& character);

  // ---- Replaceable operations ----
  // Set before `Start`; afterwards only ensureSeams writes them.
  std::function<Result<bool>(const std::string&)> confirmPull;
  std::function<Result<ConflictChoice>(const std::string&)> resolveConflict;
  std::function<std::pair<bool, std::string>(const std::string&,
                                             std::chrono::system_clock::time_point)>
      gameRunning;
  std::function<Status(const std::string&)> enableLoginItem;
  std::function<Status()> disableLoginItem;
  std::function<std::string()> loginItemTarget;
  std::string updateURL;
  std::shared_ptr<const HttpClient> updateHTTP;
  std::string currentVersion;
  std::function<Result<bool>(const std::string&)> confirmUpdate;
  std::function<Result<bool>(const std::string&, const std::string&)> confirmUpdateFound;
  std::function<Status(const std::string&, const UpdateFile&, const std::string&)> applyUpdate;
  std::function<Status(const std::string&)> showMessage;
  std::function<Result<std::string>()> execPath;

  // ---- For tests ----
  // Called on the loop thread when the matching handler runs; set before `Start`.
  struct HandlerObservers {
    std::function<void()> periodicSyncCheck;
    std::function<void()> runPull;
    std::function<void()> checkForUpdate;
    std::function<void()> runManualCheck;
    std::function<void()> runUpdate;
  } observers;
  // Periods of the two long timers (300 s and 21,600 s by default).
  void setTimerPeriods(std::chrono::nanoseconds sync_check, std::chrono::nanoseconds update_check);
  // Loop-thread state, for tests that drive Scan directly.
  [[nodiscard]] const std::unordered_map<std::string, FileStat>& pending() const { return Pending; }
  [[nodiscard]] const std::unordered_map<std::string, std::string>& uploaded() const { return Uploaded; }
  [[nodiscard]] const SyncState& syncState() const { return *syncState_; }

 private:
  // Works out the resting status; mu held.
  std::pair<State, std::string> restingLocked() const;
  std::string errSummaryLocked() const;

  enum class Event { poll, pull, update, check, change_dir, sync_check, update_check, reset };
  void loopPass(std::chrono::steady_clock::time_point& sync_due,
                std::chrono::steady_clock::time_point& update_due);

  // ---- Shared configuration and client ----
  std::shared_ptr<Config> config_;  // fields guarded by mu_ (URL is never changed)
  std::shared_ptr<Client> client_;

  // ---- Loop thread only ----
  std::unordered_map<std::string, FileStat> Pending;
  std::unordered_map<std::string, std::string> Uploaded;
  std::map<std::string, std::string> lastLine;
  std::string machine_;
  std::unique_ptr<SyncState> syncState_;
  std::map<std::string, std::string> pendingSidecars;
  std::string read_buffer_;

  // ---- Guarded by mu_ ----
  mutable std::mutex mu_;
  bool paused_ = false;
  std::int64_t interval_ = 0;  // nanoseconds
  int newerCount_ = 0;
  std::map<std::string, std::string> errs_;
  StatusFunc onStatus_;
  NewerFunc onNewer_;
  ActivityFunc onActivity_;
  int xferDepth_ = 0;
  bool xferShown_ = false;
  UpdateFunc onUpdate_;
  std::shared_ptr<UpdateFile> updateOffer_;
  std::string updateOfferVer_;
  updateUIState updateState_ = updateNone;

  // Serialises writes of the configuration file; taken before mu_.
  std::mutex persistMu_;

  // ---- The one-slot queues; guarded by qmu_ (never held with mu_) ----
  std::mutex qmu_;
  std::condition_variable qcv_;
  bool reset_ = false;
  bool pullReq_ = false;
  bool updateReq_ = false;
  bool checkReq_ = false;
  std::optional<std::string> changeDir_;
  bool stop_ = false;
  std::chrono::nanoseconds sync_check_period_ = std::chrono::seconds(300);
  std::chrono::nanoseconds update_check_period_ = std::chrono::seconds(21600);
};

// The part of a file name before its extension ("Hero.d2s" -> "Hero").
std::string sidecarBase(const std::string& name);

// The shared-stash format check: a chain of sections ending at the end.
bool validStash(std::string_view bytes);
// The character-save header check: magic word and length word.
bool validCharacter(std::string_view bytes);

}  // namespace vaultmere
