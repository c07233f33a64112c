// Stand-in for the availability check only (see README.md): glibc's header
// with Apple's flag that closes every descriptor not named in the actions.
#pragma once
#include_next <spawn.h>
#define POSIX_SPAWN_CLOEXEC_DEFAULT 0x4000
