// Stand-in for the availability check only (see README.md): glibc's header
// with Apple's name for the modification time.
#pragma once
#include_next <sys/stat.h>
#define st_mtimespec st_mtim
