// Stand-in for the availability check only (see README.md): Apple's C library
// declares these locale-taking functions, which libc++ calls on Apple targets.
#pragma once
#include <ctype.h>
#include <locale.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <wchar.h>
// glibc's macros reach into its own locale structure; Apple's are functions.
#undef isxdigit_l
#undef isdigit_l
#ifdef __cplusplus
extern "C" {
#endif
int sscanf_l(const char*, locale_t, const char*, ...);
int snprintf_l(char*, size_t, locale_t, const char*, ...);
int asprintf_l(char**, locale_t, const char*, ...);
int vasprintf_l(char**, locale_t, const char*, va_list);
#ifdef __cplusplus
}
#endif
