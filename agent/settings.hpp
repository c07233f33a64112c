// The agent's settings while it runs: the configuration record, owned here,
// and the poll interval derived from it. Getters and changes may come from any
// thread; `persist` writes the whole record to "config.json".
#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>

#include "config.hpp"

namespace vaultmere {

// Seconds as whole nanoseconds, truncated toward zero; values beyond the
// 64-bit range saturate, and NaN gives 0.
[[nodiscard]] std::int64_t secondsToNanoseconds(double seconds);

class Settings {
 public:
  explicit Settings(Config config);

  // "two_way" or "push".
  [[nodiscard]] std::string syncMode() const;
  [[nodiscard]] bool twoWay() const;
  [[nodiscard]] bool mapSyncEnabled() const;
  [[nodiscard]] bool startAtLogin() const;
  [[nodiscard]] std::string savesDir() const;
  [[nodiscard]] double pollInterval() const;
  // The poll interval, or 2 seconds when it is not above zero, and never
  // less than 0.1 seconds (the configured value is kept as it is).
  [[nodiscard]] std::chrono::nanoseconds currentInterval() const;
  // Never changes after start-up, so it is read without the lock.
  [[nodiscard]] const std::string& url() const { return url_; }

  void setInterval(double seconds);
  // Stores "two_way" for exactly that text, else "push"; gives what it stored.
  std::string setSyncMode(const std::string& mode);
  void setMapSync(bool on);
  void setToken(const std::string& token);
  void setStartAtLogin(bool on);
  void setSavesDir(const std::string& dir);

  // Writes the whole configuration; logs a failure. Serialised by persist_mu_,
  // which is taken before mu_: the save that runs last writes the newest
  // settings whatever order concurrent changes arrive in.
  void persist();

 private:
  [[nodiscard]] Config copy() const;

  const std::string url_;
  // Guards config_ and interval_.
  mutable std::mutex mu_;
  Config config_;
  std::int64_t interval_ = 0;  // nanoseconds
  // Serialises writes of the configuration file.
  std::mutex persist_mu_;
};

}  // namespace vaultmere
