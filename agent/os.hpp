// Facts about the user and the machine, and the system calls that differ
// between platforms, with one implementation per platform.
#pragma once

#include <spawn.h>

#include <string>

#include "error.hpp"
#include "files.hpp"

namespace vaultmere {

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

// Keeps every descriptor above standard error out of a child started with
// these spawn settings, including those other units opened without
// close-on-exec; `flags` are the attribute flags the caller is about to set.
// Returns 0 or the error number of the spawn call that failed.
[[nodiscard]] int closeOtherDescriptorsInChild(posix_spawn_file_actions_t* actions, short& flags);

}  // namespace vaultmere
