// Dialogs and shell helpers: every question or notice is a one-line
// AppleScript program run by `osascript`, found on PATH at each call. No text
// from outside can change what a script does: it only ever lands inside an
// escaped string literal. Plain functions without state; safe on any thread.
// Each dialog blocks its calling thread until answered.
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <utility>

#include "error.hpp"
#include "seams.hpp"

namespace vaultmere {

// The game's saves folder in its CrossOver bottle, under the home folder; empty
// when the home folder cannot be determined.
std::string GetDefaultSavesDir();

// Starts `open` with the path; only a failure to start is an error.
[[nodiscard]] Status OpenPath(const std::string& path);

// The entered token, trimmed; "dialog canceled or failed: ..." on cancel.
[[nodiscard]] Result<std::string> PromptToken(const std::string& server_url);
// The chosen folder, trimmed; "folder picker canceled or failed: ..." on cancel.
[[nodiscard]] Result<std::string> PromptSavesDir(const std::string& initial);

[[nodiscard]] Status ShowAbout(const std::string& message);
// A cancelled or dismissed dialog answers no / ConflictSkip. The error is
// only for a dialog that could not be shown at all (the script runner missing
// or not startable): nobody was asked.
[[nodiscard]] Result<bool> ConfirmPull(const std::string& message);
[[nodiscard]] Result<ConflictChoice> ResolveConflict(const std::string& filename);
[[nodiscard]] Result<bool> ConfirmUpdate(const std::string& version);
[[nodiscard]] Result<bool> ConfirmUpdateFound(const std::string& latest, const std::string& running);

// Runs `osascript -e script` and gives its whole standard output.
[[nodiscard]] Result<std::string> runOsascript(const std::string& script);

// For text inside an AppleScript string literal: backslash and double quote
// escaped, a line feed or carriage return closed, joined with `return` and
// reopened, any other control character but tab (ESC, BEL, ...) joined in as
// `(character id N)`.
std::string escapeAppleScript(std::string_view s);
// A dialog's message as the dialog shows it, for a string literal: outside
// text in it escaped as `displayLines` does, then `escapeAppleScript`.
std::string dialogText(std::string_view message);
// Backslash and double quote only.
std::string escapeAppleScriptPath(std::string_view s);

// " with icon POSIX file \"...\"" when the running app's bundle has its
// icon, else empty.
std::string dialogIconClause();
std::string dialogIconClauseFor(const std::string& exec_path);

// ---- The game test ----

// Whether Diablo II: Resurrected seems to be running: a process whose command
// line holds "D2R.exe" (`pgrep -f 'D2R\.exe'`, no shell), or a save in the
// folder changed in the 90 seconds before the reference time. The reason is
// one line, empty when not running. Never fails: what cannot be checked counts
// as no sign of the game.
[[nodiscard]] std::pair<bool, std::string> GameLikelyRunning(
    const std::string& saves_dir, std::chrono::system_clock::time_point reference);

// Whether a ".d2s" or ".d2i" file directly in the folder (any letter case, not
// a folder) changed strictly after now - `span` and strictly before `reference`.
[[nodiscard]] bool recentlySaved(const std::string& dir, std::chrono::nanoseconds span,
                                 std::chrono::system_clock::time_point reference);

}  // namespace vaultmere
