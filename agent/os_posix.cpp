// What macOS and Linux do alike.
#include <sys/stat.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>

#include "os.hpp"

namespace vaultmere {

// Flags 0 follows links, so a link reports its target's type and size; the modification time comes
// from each platform's own `modificationTimeNs`.
Result<FileInfo> fileStatusAt(int dir_fd, const std::string& name) {
  struct stat st {};
  if (::fstatat(dir_fd, name.c_str(), &st, 0) != 0) {
    return fail(Error::fromErrno("stat " + name, errno));
  }
  return FileInfo{fileTypeOf(st), static_cast<std::int64_t>(st.st_size), modificationTimeNs(st)};
}

Result<std::string> homeDir() {
  const char* home = std::getenv("HOME");
  // An empty $HOME counts as unset, so callers never build a root-relative path such as "/.config"
  // from it.
  if (home == nullptr || *home == '\0') return fail("$HOME is not defined");
  return std::string(home);
}

Result<std::string> hostName() {
  // 255 bytes is the longest host name either system allows.
  char buf[256] = {};
  // Passing one byte less than the buffer keeps its last byte zero, so the string stays terminated
  // even when a long name is cut short.
  if (::gethostname(buf, sizeof buf - 1) != 0) {
    return fail(Error::fromErrno("gethostname", errno));
  }
  return std::string(buf);
}

Result<std::string> processorName() {
  struct utsname names {};
  if (::uname(&names) != 0) return fail(Error::fromErrno("uname", errno));
  return std::string(names.machine);
}

}  // namespace vaultmere
