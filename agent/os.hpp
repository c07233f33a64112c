// Facts about the user and the machine, with one implementation per platform.
#pragma once

#include <cstdint>
#include <limits>
#include <string>

#include "error.hpp"
#include "files.hpp"

namespace vaultmere {

// The status of `name` in the folder `dir_fd` (AT_FDCWD: a path), following
// links, with the modification time read from the field each platform names
// its own way; `not_found` when it is gone.
[[nodiscard]] Result<FileInfo> fileStatusAt(int dir_fd, const std::string& name);

// `sec` seconds and `nsec` nanoseconds as nanoseconds, held at the ends of
// the 64-bit range instead of overflowing: a file stamped centuries ahead
// must not make the scan's arithmetic undefined.
[[nodiscard]] constexpr std::int64_t saturatingNanos(std::int64_t sec, std::int64_t nsec) {
  std::int64_t ns = 0;
  if (__builtin_mul_overflow(sec, std::int64_t{1'000'000'000}, &ns) ||
      __builtin_add_overflow(ns, nsec, &ns)) {
    return sec < 0 ? std::numeric_limits<std::int64_t>::min()
                   : std::numeric_limits<std::int64_t>::max();
  }
  return ns;
}

// $HOME, or an error when it is unset or empty.
[[nodiscard]] Result<std::string> homeDir();

// The user's configuration folder: on macOS "$HOME/Library/Application
// Support"; elsewhere $XDG_CONFIG_HOME when absolute, else "$HOME/.config".
[[nodiscard]] Result<std::string> userConfigDir();

// The host name, or an error.
[[nodiscard]] Result<std::string> hostName();

// The running executable's path as the system reports it.
[[nodiscard]] Result<std::string> executablePath();

}  // namespace vaultmere

namespace vaultmere {

// Gives back what an idle process need not keep resident: freed heap, and
// the pages of program and library code mapped in since the last call (they
// come back from the page cache when next run). Call only between jobs.
void trimIdleMemory();

}  // namespace vaultmere
