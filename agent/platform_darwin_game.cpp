// The game test. pgrep is found on PATH, so this builds and runs everywhere;
// off macOS, tests put their own processes and folders in front of it.
#include <dirent.h>
#include <sys/stat.h>

#include "os.hpp"
#include "platform_darwin.hpp"
#include "process.hpp"
#include "text.hpp"

namespace vaultmere {

bool recentlySaved(const std::string& dir, std::chrono::nanoseconds span,
                   std::chrono::system_clock::time_point reference) {
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return false;
  struct Closer {
    DIR* d;
    ~Closer() { ::closedir(d); }
  } closer{d};
  const auto cutoff = std::chrono::system_clock::now() - span;
  const auto as_ns = [](std::chrono::system_clock::time_point t) {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  };
  const std::int64_t after = as_ns(cutoff);
  const std::int64_t before = as_ns(reference);
  while (dirent* e = ::readdir(d)) {
    const std::string_view name = e->d_name;
    const auto dot = name.rfind('.');
    if (dot == std::string_view::npos) continue;
    const std::string_view ext = name.substr(dot);
    if (!equalFoldAscii(ext, ".d2s") && !equalFoldAscii(ext, ".d2i")) continue;
    struct stat st {};
    if (::fstatat(::dirfd(d), e->d_name, &st, 0) != 0 || S_ISDIR(st.st_mode)) continue;
    const std::int64_t mtime = modificationTimeNs(st);
    if (mtime > after && mtime < before) return true;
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
