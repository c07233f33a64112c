// The watcher: the agent's one central sync object, a facade over its parts.
//
// - `Settings`: the configuration, owned by value, and its persistence;
// - `StatusBoard`: the error registry, newer count, paused flag, transfer
//   sections and the report callbacks;
// - `RequestQueues`: the one-slot queues other threads post to;
// - `LoopState`: what only the loop thread touches.
//
// All sync work runs on the watch loop's thread (`Start`), one job at a time;
// the jobs are this class's `LoopJobs` side and are not public. It hands them
// to its workers, each over the rooms above: `Pusher` (scan, upload, map-file
// push), `Puller` (evaluation, pull run, conflict choices, map-file pull) and
// `Updater` (check, offer, install). Other threads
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
#include "loop_state.hpp"
#include "puller.hpp"
#include "pusher.hpp"
#include "request_queues.hpp"
#include "seams.hpp"
#include "settings.hpp"
#include "status_board.hpp"
#include "updater.hpp"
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
  [[nodiscard]] const std::string& Machine() const { return machine_; }

  // ---- Requests (any thread; none waits for the work) ----
  void RequestPull() { queues_.post(RequestQueues::Signal::pull); }
  void RequestCheck() { queues_.post(RequestQueues::Signal::manual_update_check); }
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
  void notify(const std::string& message) { vaultmere::notify(seams_, message); }

  // ---- The loop ----
  // Runs the watch loop on the calling thread; returns only after `Stop`.
  void Start();
  // Makes `Start` return at its next wait, and a running pull stop before its
  // next save. Any thread; the menu calls it once it has quit.
  void Stop() {
    puller_.stop();
    queues_.stop();
  }

 private:
  // ---- The loop's jobs (loop thread only), done by the workers below ----
  void announce() override;
  void scanIfActive() override;
  [[nodiscard]] bool twoWay() const override { return settings_.twoWay(); }
  void runPull() override { puller_.runPull(); }
  void runUpdate() override { updater_.runUpdate(); }
  void runManualCheck() override { updater_.runManualCheck(); }
  void periodicSyncCheck() override { puller_.periodicSyncCheck(); }
  void checkForUpdate() override { updater_.checkForUpdate(); }
  bool applyDirChange(const std::string& path) override;
  void idle() override;

  // A changed poll interval or pause takes effect at once: the loop wakes and
  // its next pass starts a fresh poll timer.
  void restartPollTimer() { queues_.post(RequestQueues::Signal::restart_poll); }

  const Seams seams_;
  const std::shared_ptr<Client> client_;
  std::string machine_;  // set once
  Settings settings_;
  StatusBoard board_;
  RequestQueues queues_;
  LoopState loop_;
  Pusher pusher_;
  Puller puller_;
  Updater updater_;
};

}  // namespace vaultmere
