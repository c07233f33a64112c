// Stand-in for the availability check only (see README.md): glibc's header
// with the Apple-only command the darwin file code uses.
#pragma once
#include_next <fcntl.h>
#define F_FULLFSYNC 51
