// The watcher record: construction, the status and error registry, transfer
// sections, getters and the request queues.
#include "watcher.hpp"

#include "log.hpp"
#include "os.hpp"
#include "startatlogin.hpp"
#include "version.hpp"

namespace vaultmere {

namespace {

constexpr std::int64_t kDefaultIntervalNs = 2'000'000'000;

std::int64_t secondsToNs(double seconds) {
  // Truncation toward zero, as a plain conversion does.
  return static_cast<std::int64_t>(seconds * 1e9);
}

}  // namespace

Watcher::Watcher(std::shared_ptr<Config> config, std::shared_ptr<Client> client)
    : config_(std::move(config)), client_(std::move(client)) {
  auto host = hostName();
  machine_ = host ? *host : "unknown";
  auto state_path = SyncStatePath();
  syncState_ = std::make_unique<SyncState>(LoadSyncState(state_path ? *state_path : ""));
  interval_ = secondsToNs(config_->PollInterval);
  currentVersion = Version;
  ensureSeams();
  enableLoginItem = enableStartAtLogin;
  disableLoginItem = disableStartAtLogin;
  loginItemTarget = startAtLoginTarget;
}

// ---- Callbacks ----

void Watcher::SetStatusFunc(StatusFunc f) {
  std::lock_guard lock(mu_);
  onStatus_ = std::move(f);
}
void Watcher::SetNewerFunc(NewerFunc f) {
  std::lock_guard lock(mu_);
  onNewer_ = std::move(f);
}
void Watcher::SetActivityFunc(ActivityFunc f) {
  std::lock_guard lock(mu_);
  onActivity_ = std::move(f);
}
void Watcher::SetUpdateFunc(UpdateFunc f) {
  std::lock_guard lock(mu_);
  onUpdate_ = std::move(f);
}

// ---- Registry ----

std::string Watcher::errSummaryLocked() const {
  if (errs_.empty()) return "Watching for changes";
  if (errs_.size() == 1) return errs_.begin()->second;
  return std::to_string(errs_.size()) + " pending sync errors \u2014 see log";
}

std::pair<State, std::string> Watcher::restingLocked() const {
  if (!errs_.empty()) return {StateError, errSummaryLocked()};
  if (paused_) return {StatePaused, "Sync paused"};
  return {StateNormal, "Watching for changes"};
}

void Watcher::status(State state, const std::string& text) {
  StatusFunc cb;
  State shown = state;
  std::string shown_text = text;
  {
    std::lock_guard lock(mu_);
    cb = onStatus_;
    if (state == StateNormal && !errs_.empty()) {
      shown = StateError;
      shown_text = errSummaryLocked();
    }
  }
  if (cb) cb(shown, shown_text);
}

void Watcher::setErr(const std::string& key, const std::string& message) {
  StatusFunc cb;
  std::string summary;
  {
    std::lock_guard lock(mu_);
    errs_[key] = message;
    summary = errSummaryLocked();
    cb = onStatus_;
  }
  if (cb) cb(StateError, summary);
}

void Watcher::clearErr(const std::string& key) {
  StatusFunc cb;
  std::pair<State, std::string> rest;
  {
    std::lock_guard lock(mu_);
    if (errs_.erase(key) == 0) return;
    rest = restingLocked();
    cb = onStatus_;
  }
  if (cb) cb(rest.first, rest.second);
}

void Watcher::clearErrsFunc(const std::function<bool(const std::string&)>& pred) {
  StatusFunc cb;
  std::pair<State, std::string> rest;
  {
    std::lock_guard lock(mu_);
    bool removed = false;
    for (auto it = errs_.begin(); it != errs_.end();) {
      if (pred(it->first)) {
        it = errs_.erase(it);
        removed = true;
      } else {
        ++it;
      }
    }
    if (!removed) return;
    rest = restingLocked();
    cb = onStatus_;
  }
  if (cb) cb(rest.first, rest.second);
}

void Watcher::clearErrs() {
  clearErrsFunc([](const std::string&) { return true; });
}

void Watcher::setNewer(int n) {
  NewerFunc cb;
  {
    std::lock_guard lock(mu_);
    if (n == newerCount_) return;
    newerCount_ = n;
    cb = onNewer_;
  }
  if (cb) cb(n);
}

// ---- Transfer sections ----

void Watcher::enterTransfers() {
  std::lock_guard lock(mu_);
  ++xferDepth_;
}

void Watcher::noteTransfer() {
  ActivityFunc cb;
  {
    std::lock_guard lock(mu_);
    if (xferDepth_ < 1 || xferShown_) return;
    xferShown_ = true;
    cb = onActivity_;
  }
  if (cb) cb(true);
}

void Watcher::leaveTransfers() {
  ActivityFunc cb;
  {
    std::lock_guard lock(mu_);
    if (xferDepth_ > 0) --xferDepth_;
    if (xferDepth_ != 0 || !xferShown_) return;
    xferShown_ = false;
    cb = onActivity_;
  }
  if (cb) cb(false);
}

// ---- Getters ----

std::string Watcher::SyncMode() const {
  std::lock_guard lock(mu_);
  return config_->SyncMode == "two_way" ? "two_way" : "push";
}
bool Watcher::MapSyncEnabled() const {
  std::lock_guard lock(mu_);
  return config_->MapSyncEnabled();
}
bool Watcher::StartAtLoginEnabled() const {
  std::lock_guard lock(mu_);
  return config_->StartAtLogin;
}
std::string Watcher::SavesDir() const {
  std::lock_guard lock(mu_);
  return config_->SavesDir;
}
bool Watcher::Paused() const {
  std::lock_guard lock(mu_);
  return paused_;
}
std::chrono::nanoseconds Watcher::currentInterval() const {
  std::lock_guard lock(mu_);
  return std::chrono::nanoseconds(interval_ > 0 ? interval_ : kDefaultIntervalNs);
}
double Watcher::PollInterval() const {
  std::lock_guard lock(mu_);
  return config_->PollInterval;
}
std::string Watcher::URL() const { return config_->URL; }
Config Watcher::configCopy() const {
  std::lock_guard lock(mu_);
  return *config_;
}

// ---- Requests ----

namespace {
void postSignal(std::mutex& m, std::condition_variable& cv, bool& slot) {
  {
    std::lock_guard lock(m);
    if (slot) return;  // one already waiting absorbs this one
    slot = true;
  }
  cv.notify_all();
}
}  // namespace

void Watcher::wake() { postSignal(qmu_, qcv_, reset_); }
void Watcher::RequestPull() { postSignal(qmu_, qcv_, pullReq_); }
void Watcher::RequestCheck() { postSignal(qmu_, qcv_, checkReq_); }
void Watcher::RequestUpdate() { postSignal(qmu_, qcv_, updateReq_); }

void Watcher::ChangeSavesDir(const std::string& path) {
  {
    std::unique_lock lock(qmu_);
    qcv_.wait(lock, [&] { return !changeDir_.has_value() || stop_; });
    if (stop_) return;
    changeDir_ = path;
  }
  qcv_.notify_all();
}

void Watcher::Stop() {
  {
    std::lock_guard lock(qmu_);
    stop_ = true;
  }
  qcv_.notify_all();
}

void Watcher::setTimerPeriods(std::chrono::nanoseconds sync_check,
                              std::chrono::nanoseconds update_check) {
  std::lock_guard lock(qmu_);
  sync_check_period_ = sync_check;
  update_check_period_ = update_check;
}

}  // namespace vaultmere
