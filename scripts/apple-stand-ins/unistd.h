// Stand-in for the availability check only (see README.md): glibc's header
// with Apple's pathconf name for a volume's case sensitivity.
#pragma once
#include_next <unistd.h>
#define _PC_CASE_SENSITIVE 11
