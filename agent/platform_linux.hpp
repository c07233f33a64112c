// Dialogs and shell helpers on a Linux desktop: the same operations, texts,
// defaults and answers as the AppleScript dialogs of platform_darwin.hpp,
// shown by the desktop's own dialog program, `kdialog` (KDE, the Steam Deck's
// desktop) or `zenity` (GNOME and the rest), run without a shell. Plain
// functions without state; safe on any thread. Each dialog blocks its calling
// thread until answered.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "error.hpp"
#include "seams.hpp"

namespace vaultmere::linux_desktop {

// The game's saves folder: the most recently changed one found in the usual
// Wine prefixes (saves_discovery.hpp), else the CrossOver folder the macOS
// build suggests; empty when the home folder cannot be determined.
std::string GetDefaultSavesDir();

// Starts `xdg-open` with the path; only a failure to start is an error.
[[nodiscard]] Status OpenPath(const std::string& path);

// The entered token (typed hidden), trimmed; "dialog canceled or failed: ..." on cancel.
[[nodiscard]] Result<std::string> PromptToken(const std::string& server_url);
// The chosen folder, trimmed; "folder picker canceled or failed: ..." on cancel.
[[nodiscard]] Result<std::string> PromptSavesDir(const std::string& initial);

[[nodiscard]] Status ShowAbout(const std::string& message);
// These never fail: a failed or cancelled dialog answers no / ConflictSkip.
[[nodiscard]] Result<bool> ConfirmPull(const std::string& message);
[[nodiscard]] Result<ConflictChoice> ResolveConflict(const std::string& filename);
[[nodiscard]] Result<bool> ConfirmUpdate(const std::string& version);
[[nodiscard]] Result<bool> ConfirmUpdateFound(const std::string& latest,
                                              const std::string& running);

// ---- Which program shows the dialogs ----

enum class DialogTool { osascript, kdialog, zenity, none };

struct DialogToolsOnPath {
  bool osascript = false;
  bool kdialog = false;
  bool zenity = false;
};

// The program for a dialog, given what is on PATH and $XDG_CURRENT_DESKTOP:
// an `osascript` first (no Linux desktop has one: it is a stand-in someone put
// there to answer the AppleScript dialogs, and it must win over a zenity the
// machine happens to have); then `kdialog` on KDE, or when it is the only one;
// then `zenity`; none when neither is there, and every dialog acts as
// cancelled.
DialogTool pickDialogTool(const DialogToolsOnPath& tools, std::string_view current_desktop);

// `pickDialogTool` for what PATH and the environment hold now; each dialog
// asks afresh, so a tool installed while the agent runs is used at once.
DialogTool currentDialogTool();

// Whether $XDG_CURRENT_DESKTOP's colon-separated list names KDE (any letter case).
bool isKdeDesktop(std::string_view current_desktop);

// Text for kdialog's message boxes, which read "\\" and "\n" escapes and show
// a text with a tag in its first line as rich text: backslashes doubled, and a
// text holding "<" sent as escaped rich text, so that it shows as written.
std::string kdialogText(std::string_view text);
// Text for zenity's entry label, which reads backslash escapes and takes "_"
// as a keyboard mnemonic: both escaped, so that it shows as written.
std::string zenityLabelText(std::string_view text);

}  // namespace vaultmere::linux_desktop
