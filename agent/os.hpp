// Facts about the user and the machine, and the system calls that differ
// between platforms, with one implementation per platform.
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

// A status's modification time, as `saturatingNanos` gives it; each platform
// names the field its own way.
[[nodiscard]] std::int64_t modificationTimeNs(const struct stat& st);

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

// The processor architecture as `uname -m` names it ("x86_64", "aarch64"),
// or an error.
[[nodiscard]] Result<std::string> processorName();

// The running executable's path as the system reports it.
[[nodiscard]] Result<std::string> executablePath();

// Whether the folder's volume takes names that differ only in letter case for
// one file (the default on macOS); an error when the system cannot say.
[[nodiscard]] Result<bool> folderIgnoresCase(const std::string& path);

}  // namespace vaultmere

namespace vaultmere {

// Makes every thread allocate from one heap. Call first in `main`, before
// any thread starts. The agent's threads mostly wait; only the watch loop
// allocates in earnest, so a heap per thread (glibc's default, up to eight
// per core) buys no speed and keeps each thread's freed pages and
// fragmentation apart, held for ever by an idle process.
void useOneHeap();

// Gives back the freed heap an idle process still holds to the system. Code
// and library pages stay mapped: dropping them only lowers the resident
// figure, not the memory the process really holds, and they fault back in.
// Call only between jobs.
void trimIdleMemory();

struct Pipe {
  Fd read_end;
  Fd write_end;
};

// A pipe whose two ends are close-on-exec from the start, so that a child
// spawned by another thread meanwhile cannot inherit them. Safe on any thread.
[[nodiscard]] Result<Pipe> makeCloexecPipe();

}  // namespace vaultmere
