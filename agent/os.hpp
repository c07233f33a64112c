// Facts about the user and the machine, with one implementation per platform.
#pragma once

#include <string>

#include "error.hpp"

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

// Gives back what an idle process need not keep resident: freed heap, and
// the pages of program and library code mapped in since the last call (they
// come back from the page cache when next run). Call only between jobs.
void trimIdleMemory();

}  // namespace vaultmere
