/*
 * Implements the status board: each operation changes its state under mu_, copies the matching
 * callback and works out the report there, then calls the callback after the lock is released.
 * Errors live in a map keyed by their source, and a normal report is replaced by the resting
 * status while errors are registered or sync is paused. error_reports_ counts every delivered
 * report that shows StateError. Transfer activity is shown once per outermost section: the first
 * noteTransfer inside a section shows it, and the leave that brings the depth back to zero hides
 * it.
 */
#include "status_board.hpp"

#include "text.hpp"

namespace vaultmere {

void StatusBoard::setStatusFunc(StatusFunc f) {
  std::lock_guard lock(mu_);
  on_status_ = std::move(f);
}
void StatusBoard::setNewerFunc(NewerFunc f) {
  std::lock_guard lock(mu_);
  on_newer_ = std::move(f);
}
void StatusBoard::setActivityFunc(ActivityFunc f) {
  std::lock_guard lock(mu_);
  on_activity_ = std::move(f);
}
void StatusBoard::setUpdateFunc(UpdateFunc f) {
  std::lock_guard lock(mu_);
  on_update_ = std::move(f);
}

// One error shows its own message; two or more show only a count, e.g. three keys give "3 pending
// sync errors — see log".
std::string StatusBoard::errSummaryLocked() const {
  if (errs_.empty()) return "Watching for changes";
  if (errs_.size() == 1) return errs_.begin()->second;
  return std::to_string(errs_.size()) + " pending sync errors \u2014 see log";
}

std::pair<State, std::string> StatusBoard::restingLocked() const {
  if (!errs_.empty()) return {StateError, errSummaryLocked()};
  if (paused_) return {StatePaused, "Sync paused"};
  return {StateNormal, "Watching for changes"};
}

void StatusBoard::status(State state, const std::string& text) {
  StatusFunc cb;
  State shown = state;
  std::string shown_text = text;
  {
    std::lock_guard lock(mu_);
    cb = on_status_;
    // Only StateNormal is replaced; paused or error reports pass through as given.
    if (state == StateNormal && (!errs_.empty() || paused_)) {
      std::tie(shown, shown_text) = restingLocked();
    }
    // Counts what is shown, so a normal report turned into the error summary counts too.
    error_reports_ += shown == StateError;
  }
  if (cb) cb(shown, shown_text);
}

void StatusBoard::setErr(const std::string& key, const std::string& message) {
  StatusFunc cb;
  std::string summary;
  {
    std::lock_guard lock(mu_);
    errs_[key] = message;
    summary = errSummaryLocked();
    ++error_reports_;
    cb = on_status_;
  }
  if (cb) cb(StateError, summary);
}

void StatusBoard::clearErr(const std::string& key) {
  clearErrsFunc([&key](const std::string& k) { return k == key; });
}

void StatusBoard::clearErrsFunc(const std::function<bool(const std::string&)>& pred) {
  StatusFunc cb;
  std::pair<State, std::string> rest;
  {
    std::lock_guard lock(mu_);
    // Nothing erased means nothing reported, so clearing an absent key does not redraw the menu.
    if (std::erase_if(errs_, [&](const auto& entry) { return pred(entry.first); }) == 0) return;
    rest = restingLocked();
    error_reports_ += rest.first == StateError;
    cb = on_status_;
  }
  if (cb) cb(rest.first, rest.second);
}

void StatusBoard::clearErrs() {
  clearErrsFunc([](const std::string&) { return true; });
}

void StatusBoard::setNewer(int n) {
  NewerFunc cb;
  {
    std::lock_guard lock(mu_);
    // A repeated count is dropped without a report.
    if (n == newer_count_) return;
    newer_count_ = n;
    cb = on_newer_;
  }
  if (cb) cb(n);
}

std::uint64_t StatusBoard::errorReportCount() const {
  std::lock_guard lock(mu_);
  return error_reports_;
}

void StatusBoard::setPaused(bool paused) {
  std::lock_guard lock(mu_);
  paused_ = paused;
}

bool StatusBoard::paused() const {
  std::lock_guard lock(mu_);
  return paused_;
}

void StatusBoard::enterTransfers() {
  std::lock_guard lock(mu_);
  ++xfer_depth_;
}

void StatusBoard::noteTransfer() {
  ActivityFunc cb;
  {
    std::lock_guard lock(mu_);
    // Outside any section a transfer is not shown; inside one, only the first note reports.
    if (xfer_depth_ < 1 || xfer_shown_) return;
    xfer_shown_ = true;
    cb = on_activity_;
  }
  if (cb) cb(true);
}

void StatusBoard::leaveTransfers() {
  ActivityFunc cb;
  {
    std::lock_guard lock(mu_);
    // Guards against an unmatched leave driving the depth below zero.
    if (xfer_depth_ > 0) --xfer_depth_;
    if (xfer_depth_ != 0 || !xfer_shown_) return;
    xfer_shown_ = false;
    cb = on_activity_;
  }
  if (cb) cb(false);
}

void StatusBoard::setUpdateOffer(const std::string& version, const UpdateFile& file) {
  UpdateFunc cb;
  {
    std::lock_guard lock(mu_);
    // Worked out before the overwrite. A failed offer found again under the same version counts as
    // changed because the state differs. The archive is replaced even when nothing changed.
    const bool changed =
        update_state_ != updateAvailable || !update_offer_ || update_offer_->version != version;
    update_offer_ = UpdateOffer{file, version};
    update_state_ = updateAvailable;
    if (!changed) return;
    cb = on_update_;
  }
  if (cb) cb(updateAvailable, displayText(version));
}

void StatusBoard::clearUpdateOffer() {
  UpdateFunc cb;
  {
    std::lock_guard lock(mu_);
    const updateUIState previous = update_state_;
    update_offer_.reset();
    update_state_ = updateNone;
    // Clearing an already empty offer reports nothing.
    if (previous == updateNone) return;
    cb = on_update_;
  }
  if (cb) cb(updateNone, std::string());
}

void StatusBoard::markUpdateFailed() {
  UpdateFunc cb;
  std::string version;
  {
    std::lock_guard lock(mu_);
    // Reports every time, even without an offer; the version is then empty.
    update_state_ = updateFailed;
    if (update_offer_) version = update_offer_->version;
    cb = on_update_;
  }
  if (cb) cb(updateFailed, displayText(version));
}

std::optional<UpdateOffer> StatusBoard::currentUpdateOffer() const {
  std::lock_guard lock(mu_);
  return update_offer_;
}

}  // namespace vaultmere
