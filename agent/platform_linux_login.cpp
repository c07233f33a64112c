// The XDG autostart entry: a desktop entry in the user's autostart folder,
// which every desktop that follows the XDG rules (KDE, GNOME, the rest) starts
// at login.
#include <unistd.h>

#include <cerrno>
#include <string>

#include "files.hpp"
#include "os.hpp"
#include "startatlogin.hpp"

namespace vaultmere {
namespace {

// An entry is a few hundred bytes; anything far larger is not ours.
constexpr std::uint64_t kMaxEntrySize = 64 << 10;

}  // namespace

Result<std::string> autostartPath() {
  auto config = userConfigDir();
  if (!config) return fail(config.error());
  return joinPath(joinPath(*config, "autostart"), kAutostartFileName);
}

Status enableAutostart(const std::string& exec_path) {
  auto path = autostartPath();
  if (!path) return fail(path.error());
  // Replaced whole, so that a desktop reading the folder at login never sees
  // half an entry, and flushed, as it has to outlive a power cut.
  AtomicWriteOptions options;
  options.temp_prefix = ".vaultmere-agent-";
  options.sync = true;
  options.sync_folder = true;
  options.mode = 0644;
  return writeFileAtomic(*path, autostartEntry(exec_path), options);
}

Status disableAutostart() {
  auto path = autostartPath();
  if (!path) return fail(path.error());
  if (::unlink(path->c_str()) != 0 && errno != ENOENT) {
    return fail(Error::fromErrno("remove " + *path, errno));
  }
  return {};
}

std::string autostartTarget() {
  auto path = autostartPath();
  return path ? *path : std::string(kAutostartFileName);
}

std::optional<std::string> autostartExecPath() {
  auto path = autostartPath();
  if (!path) return std::nullopt;
  auto text = readFile(*path, kMaxEntrySize);
  if (!text) return std::nullopt;
  return parseAutostartExec(*text);
}

bool autostartUpToDate(const std::string& exec_path) {
  auto path = autostartPath();
  if (!path) return false;
  auto text = readFile(*path, kMaxEntrySize);
  return text && *text == autostartEntry(exec_path);
}

const LoginItem& autostartItem() {
  static constexpr LoginItem kItem = {
      .enable = enableAutostart,
      .disable = disableAutostart,
      .target = autostartTarget,
      .installedExecPath = autostartExecPath,
      .upToDate = autostartUpToDate,
  };
  return kItem;
}

}  // namespace vaultmere
