// The game test. pgrep is found on PATH, so this builds and runs everywhere;
// off macOS, tests put their own processes and folders in front of it.
#include "files.hpp"
#include "os.hpp"
#include "platform_darwin.hpp"
#include "process.hpp"
#include "saves.hpp"
#include "text.hpp"

namespace vaultmere {

bool recentlySaved(const std::string& dir, std::chrono::nanoseconds span,
                   std::chrono::system_clock::time_point reference) {
  auto folder = Folder::open(dir);
  if (!folder) return false;
  auto names = folder->names();
  if (!names) return false;
  // Generic: a time point less a span of nanoseconds is in nanoseconds, which
  // is finer than system_clock itself in libc++ (microseconds).
  const auto as_ns = [](auto t) {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  };
  const std::int64_t after = as_ns(std::chrono::system_clock::now() - span);
  const std::int64_t before = as_ns(reference);
  for (const std::string& name : *names) {
    if (saveKind(name) == SaveKind::none) continue;
    auto info = fileStatusAt(folder->fd(), name);
    if (!info || info->type == FileType::directory) continue;
    if (info->mtime_ns > after && info->mtime_ns < before) return true;
  }
  return false;
}

std::pair<bool, std::string> GameLikelyRunning(const std::string& saves_dir,
                                               std::chrono::system_clock::time_point reference) {
  // With -f the pattern, a regular expression, is matched against whole
  // command lines; the escaped dot matches only a dot. Any outcome but exit
  // status 0 (a match) counts as no such process.
  if (runCommand("pgrep", {"-f", "D2R\\.exe"})) {
    return {true, "a Diablo II: Resurrected process appears to be running"};
  }
  if (recentlySaved(saves_dir, std::chrono::seconds(90), reference)) {
    return {true, "a save changed in the last 90 seconds \u2014 a game session may be active"};
  }
  return {false, ""};
}

}  // namespace vaultmere
