#include "settings.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "log.hpp"

namespace vaultmere {

namespace {
constexpr std::int64_t kDefaultIntervalNs = 2'000'000'000;
// The shortest wait between scans. A configured 1e-9 s would have the loop
// scan back to back and keep a core busy for nothing: a save is found
// complete only on a later scan than the one that saw it change, and the
// game writes a save in well under this. 0.1 s is five times below the
// shortest value the configuration documents (0.5 s) and twenty below the
// menu's shortest choice, so none of those changes; at most ten scans a
// second stay far from a busy core.
constexpr std::int64_t kMinIntervalNs = 100'000'000;
}  // namespace

std::int64_t secondsToNanoseconds(double seconds) {
  using Limits = std::numeric_limits<std::int64_t>;
  if (std::isnan(seconds)) return 0;
  const double ns = seconds * 1e9;
  // 2^63 is exact as a double; anything at or beyond it cannot be converted.
  if (ns >= 9223372036854775808.0) return Limits::max();
  if (ns <= -9223372036854775808.0) return Limits::min();
  return static_cast<std::int64_t>(ns);  // truncation toward zero
}

Settings::Settings(Config config)
    : url_(config.URL),
      config_(std::move(config)),
      interval_(secondsToNanoseconds(config_.PollInterval)) {}

Config Settings::copy() const {
  std::lock_guard lock(mu_);
  return config_;
}
std::string Settings::syncMode() const {
  std::lock_guard lock(mu_);
  return config_.NormalisedSyncMode();
}
bool Settings::twoWay() const {
  std::lock_guard lock(mu_);
  return config_.TwoWay();
}
bool Settings::mapSyncEnabled() const {
  std::lock_guard lock(mu_);
  return config_.MapSyncEnabled();
}
bool Settings::startAtLogin() const {
  std::lock_guard lock(mu_);
  return config_.StartAtLogin;
}
std::string Settings::savesDir() const {
  std::lock_guard lock(mu_);
  return config_.SavesDir;
}
double Settings::pollInterval() const {
  std::lock_guard lock(mu_);
  return config_.PollInterval;
}
std::chrono::nanoseconds Settings::currentInterval() const {
  std::lock_guard lock(mu_);
  if (interval_ <= 0) return std::chrono::nanoseconds(kDefaultIntervalNs);
  return std::chrono::nanoseconds(std::max(interval_, kMinIntervalNs));
}

void Settings::setInterval(double seconds) {
  std::lock_guard lock(mu_);
  interval_ = secondsToNanoseconds(seconds);
  config_.PollInterval = seconds;
}

std::string Settings::setSyncMode(const std::string& mode) {
  std::lock_guard lock(mu_);
  config_.SyncMode = mode;
  config_.SyncMode = config_.NormalisedSyncMode();
  return config_.SyncMode;
}

void Settings::setMapSync(bool on) {
  std::lock_guard lock(mu_);
  config_.SyncMapFiles = on;
}
void Settings::setToken(const std::string& token) {
  std::lock_guard lock(mu_);
  config_.Token = token;
}
void Settings::setStartAtLogin(bool on) {
  std::lock_guard lock(mu_);
  config_.StartAtLogin = on;
}
void Settings::setSavesDir(const std::string& dir) {
  std::lock_guard lock(mu_);
  config_.SavesDir = dir;
}

void Settings::persist() {
  std::lock_guard persist_lock(persist_mu_);
  auto path = GetConfigPath();
  if (!path) {
    logLine("Could not resolve config path: " + path.error().message());
    return;
  }
  // Copied after persist_mu_ is held, so the save that runs last writes the
  // newest settings.
  const Config snapshot = copy();
  if (auto st = SaveConfig(*path, snapshot); !st) {
    logLine("Could not persist config: " + st.error().message());
  }
}

}  // namespace vaultmere
