/*
 * Writes and reads back the two start-at-login entries: a launch-agent plist for a macOS app and
 * an autostart desktop entry, each storing the executable path with escaping that its parser
 * undoes. `parseLaunchAgentExec` and `parseAutostartExec` recover the program path from an
 * installed entry, so it can be compared with the running executable. `maybeHealStartAtLogin` asks
 * the `LoginItem` what is installed and whether it is current. It lets `startAtLoginHealDecision`
 * choose to keep, skip or rewrite, then acts through that item and only logs the outcome.
 */
#include "startatlogin.hpp"

#include <array>
#include <utility>

#include "config.hpp"
#include "log.hpp"
#include "files.hpp"
#include "platform_darwin.hpp"

namespace vaultmere {
namespace {

// The last element, trailing separators ignored ("" -> ".", "///" -> "/").
std::string baseOf(std::string_view path) {
  // Trailing slashes are stripped only while more than one character remains, so "///" shrinks to
  // "/" and is returned whole rather than as an empty name.
  if (path.empty()) return ".";
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  if (path == "/") return "/";
  std::size_t slash = path.rfind('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

// One character and the entity that stands for it, shared by escaping and unescaping so the two
// stay inverse.
struct Entity {
  char c;
  std::string_view escaped;
};
// "&amp;" is recognised last when unescaping, so that "&amp;lt;" comes back as
// "&lt;" and not as "<". One left-to-right pass gives the same text as the three
// replacements run one after another.
constexpr std::array<Entity, 3> kEntities = {{{'<', "&lt;"}, {'>', "&gt;"}, {'&', "&amp;"}}};

}  // namespace

std::pair<std::string, bool> macUpdateTarget(const std::string& exec_path) {
  // Walks up three parents from the executable; the path counts as a bundle only when they are
  // named MacOS, Contents and something ending in ".app", and then the bundle folder is returned.
  std::string macos = parentDir(exec_path);
  std::string contents = parentDir(macos);
  std::string bundle = parentDir(contents);
  if (baseOf(macos) == "MacOS" && baseOf(contents) == "Contents" &&
      baseOf(bundle).ends_with(".app")) {
    return {bundle, true};
  }
  return {std::string(), false};
}

std::string plistEscape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  // Each character matches at most one entity, so the order of `kEntities` matters only for
  // unescaping.
  for (char c : s) {
    bool replaced = false;
    for (const Entity& e : kEntities) {
      if (c == e.c) {
        out += e.escaped;
        replaced = true;
        break;
      }
    }
    if (!replaced) out += c;
  }
  return out;
}

std::string plistUnescape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  while (!s.empty()) {
    bool replaced = false;
    // Only an '&' starts an entity check; an unknown one such as "&quot;" is copied through
    // character by character, unchanged.
    if (s.front() == '&') {
      for (const Entity& e : kEntities) {
        if (s.starts_with(e.escaped)) {
          out += e.c;
          s.remove_prefix(e.escaped.size());
          replaced = true;
          break;
        }
      }
    }
    if (!replaced) {
      out += s.front();
      s.remove_prefix(1);
    }
  }
  return out;
}

std::string launchAgentPlist(const std::string& exec_path) {
  const std::string label(kLaunchAgentLabel);
  std::string s =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
      "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
      "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
      "<plist version=\"1.0\">\n"
      "<dict>\n"
      "\t<key>Label</key>\n"
      "\t<string>" +
      label +
      "</string>\n"
      "\t<key>ProgramArguments</key>\n"
      "\t<array>\n"
      "\t\t<string>" +
      plistEscape(exec_path) +
      "</string>\n"
      "\t</array>\n"
      "\t<key>RunAtLoad</key>\n"
      "\t<true/>\n";
  // Ties the item to the app in System Settings' login items list; a bare
  // executable has no bundle to name.
  if (macUpdateTarget(exec_path).second) {
    // Added only when `macUpdateTarget` finds a bundle; the same label serves as the bundle
    // identifier.
    s += "\t<key>AssociatedBundleIdentifiers</key>\n"
         "\t<array>\n"
         "\t\t<string>" +
         label +
         "</string>\n"
         "\t</array>\n";
  }
  s += "\t<key>ProcessType</key>\n"
       "\t<string>Interactive</string>\n"
       "</dict>\n"
       "</plist>\n";
  return s;
}

std::optional<std::string> parseLaunchAgentExec(std::string_view text) {
  constexpr std::string_view kKey = "<key>ProgramArguments</key>";
  constexpr std::string_view kOpen = "<string>";
  constexpr std::string_view kClose = "</string>";
  // Only the first string after the ProgramArguments key is taken, which is the program itself;
  // any missing marker gives nullopt rather than a partial path.
  const std::size_t key = text.find(kKey);
  if (key == std::string_view::npos) return std::nullopt;
  const std::size_t open = text.find(kOpen, key + kKey.size());
  if (open == std::string_view::npos) return std::nullopt;
  const std::size_t start = open + kOpen.size();
  const std::size_t close = text.find(kClose, start);
  if (close == std::string_view::npos) return std::nullopt;
  return plistUnescape(text.substr(start, close - start));
}

std::string desktopExecQuote(std::string_view path) {
  // First layer, the Exec quoting: inside double quotes, each of the four characters is preceded
  // by a backslash. For example, `a"b` becomes `"a\"b"`, and the second layer then doubles that
  // backslash to give `"a\\"b"`.
  std::string quoted = "\"";
  for (const char c : path) {
    if (c == '"' || c == '`' || c == '$' || c == '\\') quoted += '\\';
    quoted += c;
  }
  quoted += '"';
  // The value is a string first: its own escapes are undone before the
  // quoting is read, so every backslash the quoting put in is doubled again.
  std::string out;
  out.reserve(quoted.size() + 8);
  for (const char c : quoted) {
    switch (c) {
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\r':
        out += "\\r";
        break;
      // A literal '%' would otherwise be read as the start of a field code such as %f.
      case '%':
        out += "%%";
        break;
      default:
        out += c;
    }
  }
  return out;
}

std::optional<std::string> desktopExecProgram(std::string_view exec_value) {
  // The string's escapes, then the field codes' "%%".
  std::string value;
  // Undoes `desktopExecQuote` in reverse order. "%%" is checked before backslashes, and a lone '%'
  // passes through. An unknown escape or a trailing backslash makes the whole value unreadable, so
  // nullopt is returned.
  for (std::size_t i = 0; i < exec_value.size(); ++i) {
    const char c = exec_value[i];
    if (c == '%' && i + 1 < exec_value.size() && exec_value[i + 1] == '%') {
      value += '%';
      ++i;
      continue;
    }
    if (c != '\\') {
      value += c;
      continue;
    }
    if (++i == exec_value.size()) return std::nullopt;
    switch (exec_value[i]) {
      case 's':
        value += ' ';
        break;
      case 'n':
        value += '\n';
        break;
      case 't':
        value += '\t';
        break;
      case 'r':
        value += '\r';
        break;
      case '\\':
        value += '\\';
        break;
      default:
        return std::nullopt;
    }
  }
  std::string program;
  // Unquoted, the program runs to the first space, or to the end when there is none.
  if (!value.starts_with('"')) {
    program = value.substr(0, value.find(' '));
  } else {
    // Quoted: a backslash is dropped only before one of the four characters the quoting escapes,
    // so `"a\"b"` gives `a"b`; a missing closing quote gives nullopt.
    std::size_t i = 1;
    for (;; ++i) {
      if (i >= value.size()) return std::nullopt;
      const char c = value[i];
      if (c == '"') break;
      if (c == '\\' && i + 1 < value.size() &&
          std::string_view("\"`$\\").find(value[i + 1]) != std::string_view::npos) {
        ++i;
      }
      program += value[i];
    }
  }
  // Empty, for example from `""` or a value that starts with a space, counts as no program.
  if (program.empty()) return std::nullopt;
  return program;
}

std::string autostartEntry(const std::string& exec_path) {
  return "[Desktop Entry]\n"
         "Type=Application\n"
         "Version=1.5\n"
         "Name=Vaultmere Agent\n"
         "Comment=Keeps Diablo II: Resurrected saves in step with Vaultmere\n"
         "Exec=" +
         desktopExecQuote(exec_path) +
         "\n"
         "Icon=com.vaultmere.agent\n"
         "Terminal=false\n";
}

std::optional<std::string> parseAutostartExec(std::string_view text) {
  constexpr std::string_view kKey = "Exec=";
  // Lines are read one at a time, with a CR before the LF tolerated. The first line starting with
  // "Exec=" decides the result even when it cannot be parsed, and no later line is tried.
  for (std::size_t start = 0; start < text.size();) {
    std::size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(start, end - start);
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (line.starts_with(kKey)) return desktopExecProgram(line.substr(kKey.size()));
    start = end + 1;
  }
  return std::nullopt;
}

HealDecision startAtLoginHealDecision(const std::string& current_path,
                                      const std::string& installed_path, bool found,
                                      bool up_to_date) {
  // A translocated copy runs from a random read-only folder that is gone after
  // the next restart; pointing the item there would break it for good.
  if (isTranslocated(current_path)) return healSkipTranslocated;
  // Keep only when an item was found, it points at this exact path, and its content is current;
  // anything else is rewritten.
  if (found && installed_path == current_path && up_to_date) return healKeep;
  return healRewrite;
}

void maybeHealStartAtLogin(const Config* config, const LoginItem& item) {
  // With no configuration or start-at-login turned off, nothing is touched, not even an existing
  // item.
  if (config == nullptr || !config->StartAtLogin) return;
  auto current = currentExecPath();
  if (!current) {
    logLine("Start-at-login self-heal skipped: " + current.error().message());
    return;
  }
  const std::optional<std::string> installed = item.installedExecPath();
  const bool up_to_date = item.upToDate(*current);
  // The found flag is passed separately, so a missing item is never taken for a match with an
  // empty path.
  switch (startAtLoginHealDecision(*current, installed.value_or(""), installed.has_value(),
                                   up_to_date)) {
    case healKeep:
      return;
    case healSkipTranslocated:
      logLine("Start-at-login self-heal skipped: running from a translocated read-only location (" +
              *current + "); not overwriting the login item with an ephemeral path");
      return;
    case healRewrite:
      // The rewrite's outcome is only logged, so a failure leaves the old item and is retried on
      // the next heal.
      if (auto st = item.enable(*current); !st) {
        logLine("Could not refresh start-at-login item: " + st.error().message());
      } else {
        logLine("Start-at-login item refreshed to point at " + *current);
      }
      return;
  }
}

}  // namespace vaultmere
