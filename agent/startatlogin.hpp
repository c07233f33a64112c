// The launchd login item: a property list in ~/Library/LaunchAgents that names
// the agent's executable, written and removed through "Start with system" and
// repaired at every start so that it keeps naming the running executable.
//
// The text, the escaping, the parsing and the repair decision are pure
// (startatlogin.cpp). The file and `launchctl` operations live in
// platform_darwin_login.cpp but are declared here, beside the text they write,
// so that start-up and the seams reach the whole login item through one header.
// `launchctl` is looked up on PATH at each call, so they build everywhere.
//
// Nothing here keeps state or takes a lock. The writing and removing run on the
// menu's click dispatcher, the repair on the start-up thread before the menu
// exists; callers never run two of them at once.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "error.hpp"

namespace vaultmere {

struct Config;

// The job label; also the agent's bundle identifier.
inline constexpr std::string_view kLaunchAgentLabel = "com.vaultmere.agent";
inline constexpr std::string_view kLaunchAgentFileName = "com.vaultmere.agent.plist";

// macOS runs an app opened from where it was downloaded (quarantined, not
// yet moved) from a random read-only copy whose path holds this part; the
// copy is gone after the next restart, so nothing may keep pointing at it.
inline constexpr std::string_view kTranslocatedPathPart = "/AppTranslocation/";
[[nodiscard]] constexpr bool isTranslocated(std::string_view exec_path) {
  return exec_path.find(kTranslocatedPathPart) != std::string_view::npos;
}

// What the repair at start-up does with the installed login item.
enum HealDecision : int {
  healKeep = 0,              // it names the running executable, in the current format
  healSkipTranslocated = 1,  // running from a translocated copy: leave the file alone
  healRewrite = 2,           // missing, unreadable, stale or naming another executable
};

// ---- Pure ----

// "&" -> "&amp;" first, then "<" and ">"; nothing else (quotes stay).
std::string plistEscape(std::string_view s);
// The reverse, "&amp;" last, so that an escaped "&lt;" comes back as "&lt;".
std::string plistUnescape(std::string_view s);

// The whole property list for the executable: tab-indented, every line ended
// by "\n". An executable inside X.app/Contents/MacOS/ also names the bundle
// identifier. The same path always gives the same bytes.
std::string launchAgentPlist(const std::string& exec_path);

// The first program argument of a property list's text (unescaped), or nullopt
// when it has no "<key>ProgramArguments</key>" followed by a whole <string>.
std::optional<std::string> parseLaunchAgentExec(std::string_view text);

// The ".app" bundle around an executable path (purely textual), and whether
// there is one.
std::pair<std::string, bool> macUpdateTarget(const std::string& exec_path);

// Paths are compared byte for byte; a translocated current path always skips.
HealDecision startAtLoginHealDecision(const std::string& current_path,
                                      const std::string& installed_path, bool found,
                                      bool up_to_date);

// ---- Files and launchctl ----

// "$HOME/Library/LaunchAgents/com.vaultmere.agent.plist", or the error of
// finding the home folder.
[[nodiscard]] Result<std::string> launchAgentPath();

// Writes the login item for the executable in place (0644; its folder 0755
// with missing parents). It takes effect at the next login: launchd is not told.
[[nodiscard]] Status enableStartAtLogin(const std::string& exec_path);

// Removes the login item; a missing one is no error. The launchd job is booted
// out first (its outcome ignored), unless this process is that job: booting
// it out would end the agent the user is talking to.
[[nodiscard]] Status disableStartAtLogin();

// The login item's path for messages; the bare file name without a home folder.
std::string startAtLoginTarget();

// The executable the installed login item names; nullopt when there is no
// readable file or no path in it.
std::optional<std::string> startAtLoginExecPath();

// Whether the installed file's bytes are exactly `launchAgentPlist(exec_path)`.
bool startAtLoginUpToDate(const std::string& exec_path);

// The running executable's path: made absolute against the working folder
// (which the agent never changes), links resolved where possible, cleaned.
// "cannot find executable path" when the system reports none.
[[nodiscard]] Result<std::string> currentExecPath();

// Start-up's repair: with `StartAtLogin` on (a null or switched-off
// configuration does nothing), rewrites a login item that is missing, stale or
// names another executable, unless running from a translocated copy. Logs its
// own outcome; never changes the configuration and never calls launchctl.
void maybeHealStartAtLogin(const Config* config);

}  // namespace vaultmere
