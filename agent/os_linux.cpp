// Linux and other non-Apple platforms.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <string>

#include "os.hpp"
#include "os_spawn.hpp"

extern char** environ;

namespace vaultmere {

std::int64_t modificationTimeNs(const struct stat& st) {
  return saturatingNanos(static_cast<std::int64_t>(st.st_mtim.tv_sec),
                         static_cast<std::int64_t>(st.st_mtim.tv_nsec));
}

Result<std::string> userConfigDir() {
  const char* xdg = std::getenv("XDG_CONFIG_HOME");
  if (xdg != nullptr && xdg[0] == '/') return std::string(xdg);
  auto home = homeDir();
  if (!home) return fail("neither $XDG_CONFIG_HOME nor $HOME are defined");
  return *home + "/.config";
}

Result<std::string> executablePath() {
  char buf[PATH_MAX + 1] = {};
  ssize_t n = readlink("/proc/self/exe", buf, PATH_MAX);
  if (n < 0) return fail(Error::fromErrno("readlink /proc/self/exe", errno));
  return std::string(buf, static_cast<std::size_t>(n));
}

// Linux file systems tell letter case apart (case-folding folders on ext4
// are rare and opt-in, and report nothing through pathconf).
Result<bool> folderIgnoresCase(const std::string& /*path*/) { return false; }

}  // namespace vaultmere

#include <fcntl.h>
#include <malloc.h>

namespace vaultmere {

void useOneHeap() { ::mallopt(M_ARENA_MAX, 1); }

void trimIdleMemory() { ::malloc_trim(0); }

Result<Pipe> makeCloexecPipe() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return fail(Error::fromErrno("pipe", errno));
  return Pipe{Fd(fds[0]), Fd(fds[1])};
}

char** processEnvironment() { return environ; }

int closeOtherDescriptorsInChild(posix_spawn_file_actions_t* actions, short& flags) {
  (void)flags;
#if defined(__GLIBC__) && (__GLIBC__ > 2 || (__GLIBC__ == 2 && __GLIBC_MINOR__ >= 34))
  return posix_spawn_file_actions_addclosefrom_np(actions, STDERR_FILENO + 1);
#else
  // Older C libraries cannot close the rest at spawn; the agent's own
  // descriptors are close-on-exec, so only a careless unit's would leak.
  (void)actions;
  return 0;
#endif
}

}  // namespace vaultmere
