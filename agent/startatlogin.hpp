// The launchd login item.
#pragma once

#include <string>

#include "error.hpp"

namespace vaultmere {

// The running executable's path, or an error.
[[nodiscard]] Result<std::string> currentExecPath();

// Writes the login item for the executable / removes it. Until the login item
// is built these report that it is not available, so the setting never claims
// an item that does not exist.
[[nodiscard]] Status enableStartAtLogin(const std::string& exec_path);
[[nodiscard]] Status disableStartAtLogin();

// "$HOME/Library/LaunchAgents/com.vaultmere.agent.plist" (empty without a home folder).
std::string startAtLoginTarget();

}  // namespace vaultmere
