// The login item: the file that starts the agent when the user logs in, naming
// the agent's executable, written and removed through "Start with system" and
// repaired at every start so that it keeps naming the running executable. On
// macOS a launchd property list in ~/Library/LaunchAgents; on Linux an XDG
// autostart entry in ~/.config/autostart.
//
// The texts, the escaping, the parsing and the repair decision are pure
// (startatlogin.cpp). The file and `launchctl` operations live in
// platform_darwin_login.cpp and platform_linux_login.cpp but are declared
// here, beside the text they write, so that start-up and the seams reach the
// whole login item through one header. `launchctl` is looked up on PATH at
// each call, so the launchd item builds everywhere; the autostart entry is
// built on Linux only.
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
inline constexpr std::string_view kAutostartFileName = "com.vaultmere.agent.desktop";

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

// The program path as one argument of a desktop entry's Exec= value: in
// double quotes with '"', '`', '$' and '\' escaped by a backslash, then
// escaped again as any string value is ('\', line feed, tab, carriage
// return), and '%' doubled, so that no reader takes part of it for a field
// code. /a b/"x"%1 gives "/a b/\\"x\\"%%1" (quotes included).
std::string desktopExecQuote(std::string_view path);

// The first argument of an Exec= value, quoted or not, with every escape
// undone; nullopt when it is empty, a quote is left open, or an escape is
// undefined.
std::optional<std::string> desktopExecProgram(std::string_view exec_value);

// The whole autostart entry for the executable: "[Desktop Entry]" and one
// key a line, every line ended by "\n". The same path always gives the same
// bytes.
std::string autostartEntry(const std::string& exec_path);

// The program of the first Exec= line of an entry's text, or nullopt.
std::optional<std::string> parseAutostartExec(std::string_view text);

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

// ---- The XDG autostart entry (Linux) ----

// "$XDG_CONFIG_HOME/autostart/com.vaultmere.agent.desktop" ($HOME/.config
// when that is not an absolute path), or the error of finding the folder.
[[nodiscard]] Result<std::string> autostartPath();

// Writes the entry for the executable atomically (0644; its folder 0755 with
// missing parents). The desktop reads it at the next login.
[[nodiscard]] Status enableAutostart(const std::string& exec_path);

// Removes the entry; a missing one is no error.
[[nodiscard]] Status disableAutostart();

// The entry's path for messages; the bare file name without a home folder.
std::string autostartTarget();

// The executable the installed entry names; nullopt when there is no readable
// file or no program in it.
std::optional<std::string> autostartExecPath();

// Whether the installed file's bytes are exactly `autostartEntry(exec_path)`.
bool autostartUpToDate(const std::string& exec_path);

// ---- Either kind ----

// One kind of login item, as the seams and the repair reach it.
struct LoginItem {
  Status (*enable)(const std::string& exec_path);
  Status (*disable)();
  std::string (*target)();
  std::optional<std::string> (*installedExecPath)();
  bool (*upToDate)(const std::string& exec_path);
};

// The launchd property list (the operations above).
const LoginItem& launchAgentItem();
// The XDG autostart entry; Linux only.
const LoginItem& autostartItem();

// The running executable's path: made absolute against the working folder
// (which the agent never changes), links resolved where possible, cleaned.
// "cannot find executable path" when the system reports none.
[[nodiscard]] Result<std::string> currentExecPath();

// Start-up's repair of the login item: with `StartAtLogin` on (a null or
// switched-off configuration does nothing), rewrites an item that is missing,
// stale or names another executable, unless running from a translocated copy.
// Logs its own outcome; never changes the configuration and never calls
// launchctl.
void maybeHealStartAtLogin(const Config* config, const LoginItem& item);

}  // namespace vaultmere
