// The login item this platform writes, as tests of the menu and the whole
// agent see it: the launchd property list on macOS, the XDG autostart entry
// elsewhere.
#pragma once

#include <string>

#include "startatlogin.hpp"

namespace vaultmere::testing {

#if defined(__APPLE__)
inline std::string loginItemPath(const std::string& home) {
  return home + "/Library/LaunchAgents/com.vaultmere.agent.plist";
}
inline std::string loginItemText(const std::string& exec) { return launchAgentPlist(exec); }
// Whether switching the item off tells the system (launchctl bootout).
inline constexpr bool kLoginItemOffBootsOut = true;
#else
inline std::string loginItemPath(const std::string& home) {
  return home + "/.config/autostart/com.vaultmere.agent.desktop";
}
inline std::string loginItemText(const std::string& exec) { return autostartEntry(exec); }
inline constexpr bool kLoginItemOffBootsOut = false;
#endif

}  // namespace vaultmere::testing
