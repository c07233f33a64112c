// The persisted settings, the agent's folder and the start-up configuration.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "error.hpp"

namespace vaultmere {

// Used when no URL is configured.
inline constexpr const char* kDefaultServerURL = "https://sync.vaultmere.app";

// The spellings of the two sync modes in the configuration file.
inline constexpr const char* kSyncModeTwoWay = "two_way";
inline constexpr const char* kSyncModePush = "push";

struct Config {
  std::string URL;
  std::string Token;
  std::string SavesDir;
  double PollInterval = 0;
  std::string SyncMode;
  std::optional<bool> SyncMapFiles;
  bool StartAtLogin = false;

  [[nodiscard]] bool MapSyncEnabled() const { return SyncMapFiles.value_or(true); }
  // Two-way only when the mode is exactly "two_way"; anything else is push.
  [[nodiscard]] bool TwoWay() const { return SyncMode == kSyncModeTwoWay; }
  // The mode as the rest of the agent spells it: "two_way" or "push".
  [[nodiscard]] std::string NormalisedSyncMode() const {
    return TwoWay() ? kSyncModeTwoWay : kSyncModePush;
  }
};

// "config.json", "agent.log" in the agent's folder; the folder itself.
[[nodiscard]] Result<std::string> GetConfigPath();
[[nodiscard]] Result<std::string> ConfigDir();
// How the temporary file of a configuration being written begins.
inline constexpr std::string_view kConfigTempPrefix = ".config-";
[[nodiscard]] Result<std::string> LogPath();

// The file's text, bounded in size. A missing file is `not_found`; one that is
// there but cannot be read (permissions, a failing disk) is any other kind
// but `too_large` and `not_regular`.
[[nodiscard]] Result<std::string> ReadConfigFile(const std::string& path);
[[nodiscard]] Result<Config> LoadConfig(const std::string& path);
[[nodiscard]] Status SaveConfig(const std::string& path, const Config& config);
// The file's exact text: keys in order, two-space indent, final newline.
[[nodiscard]] std::string encodeConfig(const Config& config);
[[nodiscard]] Result<Config> decodeConfig(std::string_view text);

// Points the log at "agent.log" (emptied) and standard error; failures leave
// the log on standard error only.
void setupFileLog();

}  // namespace vaultmere
