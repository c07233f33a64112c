// macOS.
#include <mach-o/dyld.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>
#include <vector>

#include "os.hpp"

namespace vaultmere {

std::int64_t modificationTimeNs(const struct stat& st) {
  return saturatingNanos(static_cast<std::int64_t>(st.st_mtimespec.tv_sec),
                         static_cast<std::int64_t>(st.st_mtimespec.tv_nsec));
}

Result<std::string> homeDir() {
  const char* home = std::getenv("HOME");
  if (home == nullptr || *home == '\0') return fail("$HOME is not defined");
  return std::string(home);
}

Result<std::string> userConfigDir() {
  auto home = homeDir();
  if (!home) return fail("$HOME is not defined");
  return *home + "/Library/Application Support";
}

Result<std::string> hostName() {
  char buf[256] = {};
  if (gethostname(buf, sizeof buf - 1) != 0) return fail(Error::fromErrno("gethostname", errno));
  return std::string(buf);
}

Result<std::string> executablePath() {
  uint32_t size = 0;
  _NSGetExecutablePath(nullptr, &size);
  std::vector<char> buf(size + 1, '\0');
  if (_NSGetExecutablePath(buf.data(), &size) != 0) return fail("cannot read executable path");
  return std::string(buf.data());
}

}  // namespace vaultmere

namespace vaultmere {

void trimIdleMemory() {}

}  // namespace vaultmere
