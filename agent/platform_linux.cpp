/*
 * Shows the agent's dialogs on a Linux desktop by running kdialog or zenity as child processes and
 * turning their exit status and printed text into answers. Each public dialog first asks
 * currentDialogTool which program to use and, when osascript is on PATH, hands the whole call to
 * the AppleScript version. Button questions are described by a Question and answered through
 * answerOf and the per-program readers, while text and folder prompts go through enteredText.
 * Message text is escaped for the chosen program by kdialogText or zenityLabelText before it is
 * passed.
 */
#include "platform_linux.hpp"

#include <sys/stat.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "dialog_texts.hpp"
#include "os.hpp"
#include "platform_darwin.hpp"
#include "process.hpp"
#include "saves_discovery.hpp"
#include "text.hpp"

namespace vaultmere::linux_desktop {
namespace {

// A question answered with one of two or three buttons.
struct Question {
  std::string_view title;
  std::string message;    // shown as it stands
  std::string_view yes;   // the accepting button: the default unless `no_is_default`
  std::string_view no;    // the refusing button, also the answer when the dialog is closed
  std::string_view more;  // a third button, or empty
  // Read only by zenityAnswer, as --default-cancel; kdialogAnswer never looks at it.
  bool no_is_default = false;
};

// Reads the answer from zenity's exit status and output. Status 0 gives `yes`; status 1 gives
// `more` when the printed text matches it, else `no`; a failure to run, or any other status, gives
// nullopt.
std::optional<std::string> zenityAnswer(const Question& q) {
  std::vector<std::string> args = {
      "--question",  "--title=" + std::string(q.title),  "--text=" + q.message,
      "--no-markup", "--ok-label=" + std::string(q.yes), "--cancel-label=" + std::string(q.no),
  };
  if (!q.more.empty()) args.push_back("--extra-button=" + std::string(q.more));
  if (q.no_is_default) args.push_back("--default-cancel");
  auto out = runCommandWithStatus("zenity", args);
  if (!out) return std::nullopt;
  // OK ends with 0; Cancel, Escape, closing the window and an extra button
  // with 1, the extra button printing its title.
  if (out->exit_status == 0) return std::string(q.yes);
  if (out->exit_status != 1) return std::nullopt;
  // Trimmed so that a trailing newline after the printed title does not keep it from matching.
  if (!q.more.empty() && trimSpace(out->stdout_text) == q.more) return std::string(q.more);
  return std::string(q.no);
}

std::optional<std::string> kdialogAnswer(const Question& q) {
  // kdialog's three buttons are yes (0), no (1) and cancel (2), cancel also
  // for Escape and closing the window: the refusing answer goes there.
  std::vector<std::string> args = {"--title", std::string(q.title), "--yes-label",
                                   std::string(q.yes)};
  // With two buttons the refusal sits in kdialog's no slot. With three, `more` takes the no slot
  // and the refusal moves to cancel, so that Escape and closing the window still answer `no`.
  if (q.more.empty()) {
    args.insert(args.end(), {"--no-label", std::string(q.no), "--yesno", kdialogText(q.message)});
  } else {
    args.insert(args.end(), {"--no-label", std::string(q.more), "--cancel-label", std::string(q.no),
                             "--yesnocancel", kdialogText(q.message)});
  }
  auto out = runCommandWithStatus("kdialog", args);
  if (!out) return std::nullopt;
  switch (out->exit_status) {
    case 0:
      return std::string(q.yes);
    case 1:
      return std::string(q.more.empty() ? q.no : q.more);
    case 2:
      // Status 2 is only taken as an answer when a cancel button was set up; a plain --yesno run
      // yields nullopt here.
      if (!q.more.empty()) return std::string(q.no);
      return std::nullopt;
    default:
      return std::nullopt;
  }
}

// The title of the button pressed; nullopt when no dialog could be shown.
std::optional<std::string> answerOf(DialogTool tool, const Question& q) {
  switch (tool) {
    case DialogTool::zenity:
      return zenityAnswer(q);
    case DialogTool::kdialog:
      return kdialogAnswer(q);
    case DialogTool::osascript:
    case DialogTool::none:
      break;
  }
  return std::nullopt;
}

Error noDialogTool() { return Error("no dialog program (kdialog or zenity) on PATH"); }

// What a dialog that returns text printed, trimmed; the run's error when it
// failed or was cancelled.
Result<std::string> enteredText(DialogTool tool, const std::vector<std::string>& args) {
  // Both osascript and none fail here; the public callers handle osascript before reaching this.
  if (tool != DialogTool::zenity && tool != DialogTool::kdialog) return fail(noDialogTool());
  auto out = runCommand(tool == DialogTool::zenity ? "zenity" : "kdialog", args);
  if (!out) return fail(out.error());
  return std::string(trimSpace(out->stdout_text));
}

// Any stat failure, including one for lack of permission, counts as absent.
bool exists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

}  // namespace

// Checks each colon-separated piece in turn. For "ubuntu:KDE", "ubuntu" fails and "KDE" matches.
// An empty string yields one empty piece, which is not KDE, so the result is false.
bool isKdeDesktop(std::string_view current_desktop) {
  for (;;) {
    const std::size_t colon = current_desktop.find(':');
    if (equalFoldAscii(current_desktop.substr(0, colon), "KDE")) return true;
    if (colon == std::string_view::npos) return false;
    current_desktop.remove_prefix(colon + 1);
  }
}

DialogTool pickDialogTool(const DialogToolsOnPath& tools, std::string_view current_desktop) {
  if (tools.osascript) return DialogTool::osascript;
  // Each desktop's own look: kdialog on KDE even where zenity is also there
  // (SteamOS ships zenity for Steam's own dialogs), zenity elsewhere.
  if (tools.kdialog && (!tools.zenity || isKdeDesktop(current_desktop))) {
    return DialogTool::kdialog;
  }
  if (tools.zenity) return DialogTool::zenity;
  return DialogTool::none;
}

DialogTool currentDialogTool() {
  // An unset variable is treated as empty, so KDE is never detected and zenity is preferred when
  // present.
  const char* desktop = std::getenv("XDG_CURRENT_DESKTOP");
  return pickDialogTool({.osascript = commandOnPath("osascript"),
                         .kdialog = commandOnPath("kdialog"),
                         .zenity = commandOnPath("zenity")},
                        desktop != nullptr ? desktop : "");
}

// Works in two passes. Text without "<" is kept as is. Text with "<" is wrapped in <qt>…</qt>,
// with &, < and > turned into entities and newlines into <br>. Every backslash is then doubled.
// For example, "a<b" becomes "<qt>a&lt;b</qt>".
std::string kdialogText(std::string_view text) {
  std::string shown;
  if (text.find('<') == std::string_view::npos) {
    shown = text;
  } else {
    shown = "<qt>";
    for (const char c : text) {
      switch (c) {
        case '&':
          shown += "&amp;";
          break;
        case '<':
          shown += "&lt;";
          break;
        case '>':
          shown += "&gt;";
          break;
        case '\n':
          shown += "<br>";
          break;
        default:
          shown += c;
      }
    }
    shown += "</qt>";
  }
  std::string out;
  out.reserve(shown.size());
  for (const char c : shown) {
    if (c == '\\') out += '\\';
    out += c;
  }
  return out;
}

// Each backslash and underscore is doubled, so "my_save" becomes "my__save".
std::string zenityLabelText(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (const char c : text) {
    if (c == '\\' || c == '_') out += c;
    out += c;
  }
  return out;
}

std::string GetDefaultSavesDir() {
  if (auto home = homeDir()) {
    // Takes the first candidate listed. When there is no home folder or no candidate, falls back
    // to the shared default.
    std::vector<std::string> found = findWineSavesDirs(*home, systemFolderListing());
    if (!found.empty()) return found.front();
  }
  return ::vaultmere::GetDefaultSavesDir();
}

// Only starts the program and does not wait for it, so an error from xdg-open itself is never
// seen.
Status OpenPath(const std::string& path) { return startCommand("xdg-open", {path}); }

Result<std::string> PromptToken(const std::string& server_url) {
  const DialogTool tool = currentDialogTool();
  if (tool == DialogTool::osascript) return ::vaultmere::PromptToken(server_url);
  const std::string prompt = displayLines(std::string(kTokenPrompt) + server_url);
  const std::string title(kSetupDialogTitle);
  std::vector<std::string> args;
  // Both programs hide the typed text: zenity through --hide-text, kdialog through --password.
  // Only zenity's prompt needs label escaping.
  if (tool == DialogTool::zenity) {
    args = {"--entry",
            "--title=" + title,
            "--text=" + zenityLabelText(prompt),
            "--hide-text",
            "--ok-label=" + std::string(kButtonOK),
            "--cancel-label=" + std::string(kButtonCancel)};
  } else {
    args = {"--title", title, "--password", prompt};
  }
  auto token = enteredText(tool, args);
  if (!token) return wrapErr("dialog canceled or failed", token.error());
  return token;
}

Result<std::string> PromptSavesDir(const std::string& initial) {
  const DialogTool tool = currentDialogTool();
  if (tool == DialogTool::osascript) return ::vaultmere::PromptSavesDir(initial);
  std::string start = initial;
  // A missing initial folder is replaced by the home folder; if that cannot be found either, the
  // original path is still passed.
  if (!exists(start)) {
    if (auto home = homeDir()) start = *home;
  }
  const std::string prompt(kSavesDirPrompt);
  std::vector<std::string> args;
  if (tool == DialogTool::zenity) {
    args = {"--file-selection", "--directory", "--title=" + prompt};
    // A trailing "/" opens the picker inside the folder rather than beside it.
    if (!start.empty()) args.push_back("--filename=" + start + (start.ends_with('/') ? "" : "/"));
  } else {
    args = {"--title", prompt, "--getexistingdirectory"};
    // A folder named like an option would be taken for one.
    if (!start.empty()) args.push_back(start.starts_with('-') ? "./" + start : start);
  }
  auto folder = enteredText(tool, args);
  if (!folder) return wrapErr("folder picker canceled or failed", folder.error());
  return folder;
}

Status ShowAbout(const std::string& message) {
  const DialogTool tool = currentDialogTool();
  if (tool == DialogTool::osascript) return ::vaultmere::ShowAbout(message);
  const std::string title(kDialogTitle);
  const std::string shown = displayLines(message);
  // Starts as the no-program error, so that DialogTool::none comes out as a failure; osascript has
  // already returned above.
  Result<ProcessOutput> out = fail(noDialogTool());
  if (tool == DialogTool::zenity) {
    out = runCommand("zenity", {"--info", "--title=" + title, "--text=" + shown, "--no-markup",
                                "--ok-label=" + std::string(kButtonOK)});
  } else if (tool == DialogTool::kdialog) {
    out = runCommand("kdialog", {"--title", title, "--msgbox", kdialogText(shown)});
  }
  if (!out) return fail(out.error());
  return {};
}

Result<bool> ConfirmPull(const std::string& message) {
  const DialogTool tool = currentDialogTool();
  if (tool == DialogTool::osascript) return ::vaultmere::ConfirmPull(message);
  // nullopt from answerOf never equals kButtonPull, so a dialog that could not be shown or was
  // cancelled answers false rather than an error.
  return answerOf(tool, {.title = kDialogTitle,
                         .message = displayLines(message),
                         .yes = kButtonPull,
                         .no = kButtonSkip,
                         .more = {},
                         .no_is_default = false}) == kButtonPull;
}

Result<ConflictChoice> ResolveConflict(const std::string& filename) {
  const DialogTool tool = currentDialogTool();
  if (tool == DialogTool::osascript) return ::vaultmere::ResolveConflict(filename);
  // conflictChoiceFor receives the pressed title, or nullopt when no dialog could be shown. Skip
  // is both the refusal and zenity's default button.
  return conflictChoiceFor(answerOf(tool, {.title = kConflictDialogTitle,
                                           .message = displayLines(conflictMessage(filename)),
                                           .yes = kButtonKeepLocal,
                                           .no = kButtonSkip,
                                           .more = kButtonUseServer,
                                           .no_is_default = true}));
}

namespace {

// Shared by both update confirmations. Any answer other than the update button, including nullopt,
// yields false.
Result<bool> confirmUpdateWith(DialogTool tool, const std::string& message) {
  return answerOf(tool, {.title = kUpdateDialogTitle,
                         .message = displayLines(message),
                         .yes = kButtonUpdate,
                         .no = kButtonLater,
                         .more = {},
                         .no_is_default = false}) == kButtonUpdate;
}

}  // namespace

Result<bool> ConfirmUpdate(const std::string& version) {
  const DialogTool tool = currentDialogTool();
  if (tool == DialogTool::osascript) return ::vaultmere::ConfirmUpdate(version);
  return confirmUpdateWith(tool, updateMessage(version));
}

Result<bool> ConfirmUpdateFound(const std::string& latest, const std::string& running) {
  const DialogTool tool = currentDialogTool();
  if (tool == DialogTool::osascript) return ::vaultmere::ConfirmUpdateFound(latest, running);
  return confirmUpdateWith(tool, updateFoundMessage(latest, running));
}

}  // namespace vaultmere::linux_desktop
