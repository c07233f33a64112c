#include "platform_darwin.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "dialog_texts.hpp"
#include "files.hpp"
#include "os.hpp"
#include "process.hpp"
#include "startatlogin.hpp"
#include "text.hpp"

namespace vaultmere {
namespace {

constexpr std::string_view kDefaultSavesRelative =
    "Library/Application Support/CrossOver/Bottles/Battle.net Desktop App/drive_c/users/"
    "crossover/Saved Games/Diablo II Resurrected";

std::string replaceAll(std::string_view s, std::string_view from, std::string_view to) {
  std::string out;
  out.reserve(s.size());
  std::size_t pos = 0;
  for (;;) {
    std::size_t hit = s.find(from, pos);
    if (hit == std::string_view::npos) break;
    out.append(s.substr(pos, hit - pos));
    out.append(to);
    pos = hit + from.size();
  }
  out.append(s.substr(pos));
  return out;
}


bool exists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

// The executable as the system reported it, made absolute against the
// working folder. Both are taken once, at the first dialog (the agent never
// changes its working folder), so every later dialog sees the same icon.
std::string startupExecutablePath() {
  static const std::string path = [] {
    auto reported = executablePath();
    if (!reported || reported->empty()) return std::string();
    std::string p = *reported;
    if (p.front() == '/') return p;
    if (p.starts_with("./")) p.erase(0, 2);
    char cwd[PATH_MAX];
    if (::getcwd(cwd, sizeof cwd) == nullptr) return std::string();
    return std::string(cwd) + "/" + p;
  }();
  return path;
}

// Every dialog that answers runs through here: the answer is compared after
// trimming. A dialog that ran and was cancelled or dismissed has no answer;
// one that could not be shown at all (no script runner, a script too long to
// hand over) is an error, so that nobody logs it as the user's choice.
Result<std::optional<std::string>> dialogAnswer(const std::string& script) {
  auto out = runOsascript(script);
  if (!out) {
    if (out.error().is(ErrorKind::cancelled)) return std::nullopt;
    return fail(out.error());
  }
  return std::string(trimSpace(*out));
}

Result<bool> updateAnswer(const std::string& message) {
  auto answer = dialogAnswer(
      "button returned of (display dialog \"" + dialogText(message) +
      "\" with title \"Vaultmere Agent \u2014 Update\" buttons {\"Later\", \"Update\"} "
      "default button \"Update\"" +
      dialogIconClause() + ")");
  if (!answer) return fail(answer.error());
  return *answer == "Update";
}

}  // namespace

std::string escapeAppleScript(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (const char ch : s) {
    const auto c = static_cast<unsigned char>(ch);
    if (c == '\\' || c == '"') {
      out += '\\';
      out += ch;
    } else if (c == '\n' || c == '\r') {
      // A raw line break would end the one-line script inside the literal.
      out += "\" & return & \"";
    } else if ((c < 0x20 && c != '\t') || c == 0x7f) {
      // ESC, BEL and the rest have no escape inside an AppleScript literal:
      // joined in by their number, they stay text and never reach the
      // source, the terminal or the log of osascript raw.
      out += "\" & (character id " + std::to_string(c) + ") & \"";
    } else {
      out += ch;
    }
  }
  return out;
}

std::string dialogText(std::string_view message) {
  return escapeAppleScript(displayLines(message));
}

std::string escapeAppleScriptPath(std::string_view s) {
  return replaceAll(replaceAll(s, "\\", "\\\\"), "\"", "\\\"");
}

std::string dialogIconClauseFor(const std::string& exec_path) {
  auto [bundle, found] = macUpdateTarget(exec_path);
  if (!found) return {};
  std::string icon = joinPath(joinPath(joinPath(bundle, "Contents"), "Resources"), "AppIcon.icns");
  // A line break would end the one-line script however it is escaped.
  if (icon.find_first_of("\n\r") != std::string::npos) return {};
  if (!exists(icon)) return {};
  return " with icon POSIX file \"" + escapeAppleScriptPath(icon) + "\"";
}

std::string dialogIconClause() {
  std::string exec_path = startupExecutablePath();
  if (exec_path.empty()) return {};
  return dialogIconClauseFor(exec_path);
}

Result<std::string> runOsascript(const std::string& script) {
  auto out = runCommand("osascript", {"-e", script});
  if (!out) return fail(out.error());
  return std::move(out->stdout_text);
}

std::string GetDefaultSavesDir() {
  auto home = homeDir();
  if (!home) return {};
  return joinPath(*home, kDefaultSavesRelative);
}

Status OpenPath(const std::string& path) { return startCommand("open", {path}); }

Result<std::string> PromptToken(const std::string& server_url) {
  std::string script =
      "text returned of (display dialog \"Please enter your Vaultmere API Token for: " +
      escapeAppleScript(server_url) +
      "\" default answer \"\" with title \"Vaultmere Agent Setup\"" + dialogIconClause() +
      " buttons {\"Cancel\", \"OK\"} default button \"OK\")";
  auto out = runOsascript(script);
  if (!out) return wrapErr("dialog canceled or failed", out.error());
  return std::string(trimSpace(*out));
}

Result<std::string> PromptSavesDir(const std::string& initial) {
  std::string start = initial;
  if (!exists(start)) {
    if (auto home = homeDir()) start = *home;
  }
  std::string script =
      "POSIX path of (choose folder with prompt \"Select Diablo II Resurrected Saved Games "
      "directory:\" default location POSIX file \"" +
      escapeAppleScriptPath(start) + "\")";
  auto out = runOsascript(script);
  if (!out) return wrapErr("folder picker canceled or failed", out.error());
  return std::string(trimSpace(*out));
}

Status ShowAbout(const std::string& message) {
  std::string script = "display dialog \"" + dialogText(message) +
                       "\" with title \"Vaultmere Agent\" buttons {\"OK\"} default button \"OK\"" +
                       dialogIconClause();
  auto out = runOsascript(script);
  if (!out) return fail(out.error());
  return {};
}

Result<bool> ConfirmPull(const std::string& message) {
  std::string script = "button returned of (display dialog \"" + dialogText(message) +
                       "\" with title \"Vaultmere Agent\" buttons {\"Skip\", \"Pull\"} default "
                       "button \"Pull\"" +
                       dialogIconClause() + ")";
  auto answer = dialogAnswer(script);
  if (!answer) return fail(answer.error());
  return *answer == "Pull";
}

Result<ConflictChoice> ResolveConflict(const std::string& filename) {
  std::string script = "button returned of (display dialog \"" +
                       dialogText(conflictMessage(filename)) +
                       "\" with title \"Vaultmere Agent \u2014 Conflict\" buttons {\"Skip\", "
                       "\"Use server\", \"Keep local\"} default button \"Skip\"" +
                       dialogIconClause() + ")";
  auto answer = dialogAnswer(script);
  if (!answer) return fail(answer.error());
  return conflictChoiceFor(*answer);
}

Result<bool> ConfirmUpdate(const std::string& version) {
  return updateAnswer(updateMessage(version));
}

Result<bool> ConfirmUpdateFound(const std::string& latest, const std::string& running) {
  return updateAnswer(updateFoundMessage(latest, running));
}

}  // namespace vaultmere
