// Linux and other non-Apple platforms.
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <string>

#include "os.hpp"

namespace vaultmere {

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
