// The status board: what the menu shows of the agent's state. It holds the
// error registry, the newer-save count, the paused flag (the resting status
// depends on it), the transfer sections and the four report callbacks.
//
// Every operation may be called from any thread. Reports are worked out under
// the board's own lock and delivered after it is released, on the calling
// thread; an absent callback drops the report.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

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

// The update on offer: the archive and the version as the manifest wrote it.
struct UpdateOffer {
  UpdateFile file;
  std::string version;
};

class StatusBoard {
 public:
  // A later call replaces the earlier callback.
  void setStatusFunc(StatusFunc f);
  void setNewerFunc(NewerFunc f);
  void setActivityFunc(ActivityFunc f);
  void setUpdateFunc(UpdateFunc f);

  // A normal report while errors are registered becomes the error summary;
  // while paused and without errors it stays the paused status, so that no
  // report makes the menu claim that sync runs while it is paused.
  void status(State state, const std::string& text);
  void setErr(const std::string& key, const std::string& message);
  void clearErr(const std::string& key);
  // The predicate runs under the lock: it must be a pure test of the key.
  void clearErrsFunc(const std::function<bool(const std::string&)>& pred);
  void clearErrs();
  void setNewer(int n);
  // How many status reports so far showed `StateError` (a registered error's
  // summary included), so that a job can tell whether it showed a failure
  // that a later report of its own must not cover.
  [[nodiscard]] std::uint64_t errorReportCount() const;

  // Records the flag only; the caller reports.
  void setPaused(bool paused);
  [[nodiscard]] bool paused() const;

  void enterTransfers();
  void leaveTransfers();
  void noteTransfer();

  // The update offer. The menu is told (with the version made fit for
  // display) only when what it shows changes: a new version or a failed offer
  // found again becomes `updateAvailable`; clearing hides the entry.
  void setUpdateOffer(const std::string& version, const UpdateFile& file);
  void clearUpdateOffer();
  // Keeps the offer, so that choosing the entry again retries it.
  void markUpdateFailed();
  [[nodiscard]] std::optional<UpdateOffer> currentUpdateOffer() const;

 private:
  // Both with mu_ held.
  std::pair<State, std::string> restingLocked() const;
  std::string errSummaryLocked() const;

  // Guards everything below; never held while a callback runs.
  mutable std::mutex mu_;
  bool paused_ = false;
  int newer_count_ = 0;
  std::uint64_t error_reports_ = 0;
  std::map<std::string, std::string> errs_;
  int xfer_depth_ = 0;
  bool xfer_shown_ = false;
  StatusFunc on_status_;
  NewerFunc on_newer_;
  ActivityFunc on_activity_;
  UpdateFunc on_update_;
  std::optional<UpdateOffer> update_offer_;
  updateUIState update_state_ = updateNone;
};

// Opens a transfer section for its lifetime.
class TransferSection {
 public:
  explicit TransferSection(StatusBoard& board) : board_(board) { board_.enterTransfers(); }
  ~TransferSection() { board_.leaveTransfers(); }
  TransferSection(const TransferSection&) = delete;
  TransferSection& operator=(const TransferSection&) = delete;

 private:
  StatusBoard& board_;
};

}  // namespace vaultmere
