// What starting a child needs from each platform. Only the process runner
// and the platform units include this, so that <spawn.h> stays out of the
// rest of the tree.
#pragma once

#include <spawn.h>

namespace vaultmere {

// Keeps every descriptor above standard error out of a child started with
// these spawn settings, including those other units opened without
// close-on-exec; `flags` are the attribute flags the caller is about to set.
// Returns 0 or the error number of the spawn call that failed.
[[nodiscard]] int closeOtherDescriptorsInChild(posix_spawn_file_actions_t* actions, short& flags);

// The process's environment, as a child inherits it.
[[nodiscard]] char** processEnvironment();

}  // namespace vaultmere
