// macOS.
#include <crt_externs.h>
#include <fcntl.h>
#include <mach-o/dyld.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>
#include <vector>

#include "os.hpp"
#include "os_spawn.hpp"

namespace vaultmere {

std::int64_t modificationTimeNs(const struct stat& st) {
  return saturatingNanos(static_cast<std::int64_t>(st.st_mtimespec.tv_sec),
                         static_cast<std::int64_t>(st.st_mtimespec.tv_nsec));
}

Result<std::string> userConfigDir() {
  auto home = homeDir();
  if (!home) return fail("$HOME is not defined");
  return *home + "/Library/Application Support";
}

Result<std::string> executablePath() {
  uint32_t size = 0;
  _NSGetExecutablePath(nullptr, &size);
  std::vector<char> buf(size + 1, '\0');
  if (_NSGetExecutablePath(buf.data(), &size) != 0) return fail("cannot read executable path");
  return std::string(buf.data());
}

Result<bool> folderIgnoresCase(const std::string& path) {
  errno = 0;
  const long sensitive = ::pathconf(path.c_str(), _PC_CASE_SENSITIVE);
  // -1 without errno: the volume does not say, which HFS+ and APFS in their
  // default form never do. That is an error too: the caller then takes the
  // folder to ignore case, which only leaves letter-case twins alone, where
  // taking it to tell case apart could write one file under two names.
  if (sensitive < 0) {
    if (errno != 0) return fail(Error::fromErrno("pathconf " + path, errno));
    return fail("pathconf " + path + ": the volume does not say whether it tells case apart");
  }
  return sensitive == 0;
}

}  // namespace vaultmere

namespace vaultmere {

// The system allocator sizes its zones itself.
void useOneHeap() {}

void trimIdleMemory() {}

Result<Pipe> makeCloexecPipe() {
  // No call here makes a close-on-exec pipe at once, so the flags follow; a
  // child spawned by another thread in between is covered by
  // POSIX_SPAWN_CLOEXEC_DEFAULT, which every spawn of the agent sets.
  int fds[2];
  if (::pipe(fds) != 0) return fail(Error::fromErrno("pipe", errno));
  Pipe made{Fd(fds[0]), Fd(fds[1])};
  for (int fd : fds) {
    if (::fcntl(fd, F_SETFD, FD_CLOEXEC) != 0) return fail(Error::fromErrno("pipe", errno));
  }
  return made;
}

// `environ` is not visible to code linked into a shared image on macOS.
char** processEnvironment() { return *_NSGetEnviron(); }

int closeOtherDescriptorsInChild(posix_spawn_file_actions_t* actions, short& flags) {
  (void)actions;
  // Only the descriptors the file actions name survive the spawn.
  flags |= POSIX_SPAWN_CLOEXEC_DEFAULT;
  return 0;
}

}  // namespace vaultmere
