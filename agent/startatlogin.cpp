#include "startatlogin.hpp"

#include "os.hpp"

namespace vaultmere {

Result<std::string> currentExecPath() { return executablePath(); }

Status enableStartAtLogin(const std::string&) {
  return fail("start at login is not available in this build");
}

Status disableStartAtLogin() { return fail("start at login is not available in this build"); }

std::string startAtLoginTarget() {
  auto home = homeDir();
  if (!home) return "";
  return *home + "/Library/LaunchAgents/com.vaultmere.agent.plist";
}

}  // namespace vaultmere
