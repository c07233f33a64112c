// Linux and other non-Apple platforms.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <string>

#include "os.hpp"

namespace vaultmere {

Result<FileInfo> fileStatusAt(int dir_fd, const std::string& name) {
  struct stat st {};
  if (::fstatat(dir_fd, name.c_str(), &st, 0) != 0) {
    return fail(Error::fromErrno("stat " + name, errno));
  }
  return FileInfo{fileTypeOf(st), static_cast<std::int64_t>(st.st_size),
                  saturatingNanos(static_cast<std::int64_t>(st.st_mtim.tv_sec),
                                  static_cast<std::int64_t>(st.st_mtim.tv_nsec))};
}

Result<std::string> homeDir() {
  const char* home = std::getenv("HOME");
  if (home == nullptr || *home == '\0') return fail("$HOME is not defined");
  return std::string(home);
}

Result<std::string> userConfigDir() {
  const char* xdg = std::getenv("XDG_CONFIG_HOME");
  if (xdg != nullptr && xdg[0] == '/') return std::string(xdg);
  auto home = homeDir();
  if (!home) return fail("neither $XDG_CONFIG_HOME nor $HOME are defined");
  return *home + "/.config";
}

Result<std::string> hostName() {
  char buf[HOST_NAME_MAX + 1] = {};
  if (gethostname(buf, sizeof buf - 1) != 0) return fail(Error::fromErrno("gethostname", errno));
  return std::string(buf);
}

Result<std::string> executablePath() {
  char buf[PATH_MAX + 1] = {};
  ssize_t n = readlink("/proc/self/exe", buf, PATH_MAX);
  if (n < 0) return fail(Error::fromErrno("readlink /proc/self/exe", errno));
  return std::string(buf, static_cast<std::size_t>(n));
}

}  // namespace vaultmere

#include <malloc.h>
#include <sys/mman.h>

#include <cstdio>
#include <cstring>

namespace vaultmere {

void trimIdleMemory() {
  ::malloc_trim(0);
  // Code pages are never written, so dropping them loses nothing: the next
  // call into them maps them again from the page cache. The kernel maps code
  // in 64 KiB blocks around every page first touched, which is most of what
  // an idle process holds resident.
  std::FILE* maps = std::fopen("/proc/self/maps", "re");
  if (maps == nullptr) return;
  char line[512];
  while (std::fgets(line, sizeof line, maps) != nullptr) {
    unsigned long start = 0, end = 0;
    char perms[5] = {};
    int path_at = 0;
    if (std::sscanf(line, "%lx-%lx %4s %*s %*s %*s %n", &start, &end, perms, &path_at) < 3) continue;
    if (std::strcmp(perms, "r-xp") != 0 || line[path_at] != '/') continue;
    ::madvise(reinterpret_cast<void*>(start), end - start, MADV_DONTNEED);
  }
  std::fclose(maps);
}

}  // namespace vaultmere
