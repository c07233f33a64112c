// Stand-in for the availability check only (see README.md).
#pragma once
#ifdef __cplusplus
extern "C" {
#endif
char*** _NSGetEnviron(void);
#ifdef __cplusplus
}
#endif
