// The login item's file and launchd operations. Built everywhere: `launchctl`
// is looked up on PATH at each call, and off macOS the file is only a file.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <string>

#include "files.hpp"
#include "os.hpp"
#include "process.hpp"
#include "startatlogin.hpp"

namespace vaultmere {
namespace {

// A login item is a few hundred bytes; anything far larger is not ours.
constexpr std::uint64_t kMaxPlistSize = 64 << 10;

// launchd names the job a process runs as in its environment; processes
// started otherwise carry another name there, or none.
bool runningAsLoginItemJob() {
  const char* job = std::getenv("XPC_SERVICE_NAME");
  return job != nullptr && std::string_view(job) == kLaunchAgentLabel;
}

}  // namespace

Result<std::string> launchAgentPath() {
  auto home = homeDir();
  if (!home) return fail(home.error());
  return joinPath(*home, "Library/LaunchAgents/" + std::string(kLaunchAgentFileName));
}

Status enableStartAtLogin(const std::string& exec_path) {
  auto path = launchAgentPath();
  if (!path) return fail(path.error());
  if (auto st = makeDirs(parentDir(*path)); !st) return st;

  // Written in place rather than renamed over: the file is rebuilt from the
  // executable's path whenever it is damaged, by the repair at every start.
  int raw = -1;
  do {
    raw = ::open(path->c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  } while (raw < 0 && errno == EINTR);
  if (raw < 0) return fail(Error::fromErrno("open " + *path, errno));
  Fd fd(raw);
  if (auto st = writeAll(fd.get(), launchAgentPlist(exec_path), *path); !st) return st;
  return fd.close("close " + *path);
}

Status disableStartAtLogin() {
  auto path = launchAgentPath();
  if (!path) return fail(path.error());
  // Started at login, this agent is the job that bootout would stop, together
  // with its process group: the click would end the agent itself. Removing
  // the file is all the next login needs.
  if (!runningAsLoginItemJob()) {
    const std::string target =
        "gui/" + std::to_string(::getuid()) + "/" + std::string(kLaunchAgentLabel);
    // The job is usually not loaded at all (the item takes effect at login),
    // and launchctl may be missing: neither keeps the file from going.
    (void)runCommand("launchctl", {"bootout", target});
  }
  if (::unlink(path->c_str()) != 0 && errno != ENOENT) {
    return fail(Error::fromErrno("remove " + *path, errno));
  }
  return {};
}

std::string startAtLoginTarget() {
  auto path = launchAgentPath();
  return path ? *path : std::string(kLaunchAgentFileName);
}

std::optional<std::string> startAtLoginExecPath() {
  auto path = launchAgentPath();
  if (!path) return std::nullopt;
  auto text = readFile(*path, kMaxPlistSize);
  if (!text) return std::nullopt;
  auto exec = parseLaunchAgentExec(*text);
  if (!exec || exec->empty()) return std::nullopt;
  return exec;
}

bool startAtLoginUpToDate(const std::string& exec_path) {
  auto path = launchAgentPath();
  if (!path) return false;
  auto text = readFile(*path, kMaxPlistSize);
  return text && *text == launchAgentPlist(exec_path);
}

const LoginItem& launchAgentItem() {
  static constexpr LoginItem kItem = {
      .enable = enableStartAtLogin,
      .disable = disableStartAtLogin,
      .target = startAtLoginTarget,
      .installedExecPath = startAtLoginExecPath,
      .upToDate = startAtLoginUpToDate,
  };
  return kItem;
}

Result<std::string> currentExecPath() {
  auto reported = executablePath();
  if (!reported) return wrapErr("cannot find executable path", reported.error());
  if (reported->empty()) return fail("cannot find executable path");
  std::string path = *reported;
  if (!path.starts_with('/')) {
    if (path.starts_with("./")) path.erase(0, 2);
    char cwd[PATH_MAX];
    if (::getcwd(cwd, sizeof cwd) == nullptr) return fail(Error::fromErrno("getcwd", errno));
    path = std::string(cwd) + "/" + path;
  }
  // A link (an alias in /usr/local/bin, a symlinked Applications folder) is
  // resolved so that the login item names the file itself; a path that cannot
  // be resolved still names the executable as it was started.
  if (char* resolved = ::realpath(path.c_str(), nullptr); resolved != nullptr) {
    path = resolved;
    std::free(resolved);
  }
  return cleanPath(path);
}

}  // namespace vaultmere
