#!/usr/bin/env bash
# Keeps the tree building for macOS, where it cannot be built here. Two checks:
#
# 1. Linux-only interfaces: fails when one appears in the agent outside its
#    Linux units (files named *_linux.cpp, which CMake builds only on Linux),
#    naming each file and line. Only agent/ is scanned: the stand-in service,
#    the tests and the benchmarks may use what they like as long as it builds
#    on macOS too (check 2). The match is on the text, comments included:
#    name such an interface in a comment only inside a Linux unit.
#
# 2. Apple's availability rules: Apple's C++ library refuses, as a hard error,
#    the standard facilities it ships only from a later macOS than the
#    deployment target (floating-point std::to_chars needs 13.4). Every source
#    that builds on macOS is compiled (syntax only) with clang 19 for an Apple
#    target at the bundle's minimum, against a copy of libc++ 19 with Apple's
#    availability annotations switched on. glibc's headers stand in for Apple's
#    C library, with the few Apple-only declarations from
#    scripts/apple-stand-ins/. The check first proves that a planted
#    floating-point std::to_chars fails, so that it can never pass for lack
#    of annotations.
#
#   scripts/check-portability.sh [FOLDER]   (check 1 on FOLDER, agent/ by default;
#                                            check 2 always on the whole tree)
set -euo pipefail
cd "$(dirname "$0")/.."
root=${1:-agent}

# Extended regular expressions, one per line, for names that macOS lacks or
# defines differently.
patterns=(
  '\bst_(a|m|c)tim\b'                     # struct stat times (st_mtimespec there)
  '/proc/'                                # no procfs
  '<malloc\.h>'
  '\bmalloc_(trim|usable_size|stats)\b'
  '\bmallinfo2?\b'
  '\bmadvise\b'
  '\bpipe2\b'
  '\baccept4\b'
  '\bdup3\b'
  '\bO_(PATH|TMPFILE|DIRECT|NOATIME|LARGEFILE)\b'
  '\bepoll'
  '\binotify'
  '\b(signalfd|timerfd_[a-z]+|eventfd|pidfd_[a-z]+|memfd_create)\b'
  '\bprctl\b'
  '\bsendfile\b'
  '\b(splice|vmsplice|copy_file_range|renameat2|statx|syncfs)\('
  '\b(posix_)?fallocate\b'
  '\bMSG_NOSIGNAL\b'
  '\bSOCK_(CLOEXEC|NONBLOCK)\b'
  '\bSO_PEERCRED\b'
  '\bTCP_KEEPIDLE\b'
  '\bgetrandom\b'
  '\bgettid\b'
  '\bsched_(get|set)affinity\b'
  '\bget_nprocs(_conf)?\b'
  '\bCLOCK_BOOTTIME\b'
  '\bposix_spawn_file_actions_addclosefrom_np\b'
  '<linux/'
  '<sys/(epoll|inotify|prctl|sendfile|signalfd|timerfd|eventfd|sysinfo|random|vfs|fsuid)\.h>'
)
regex=$(IFS='|'; echo "${patterns[*]}")

status=0
while IFS= read -r hit; do
  file=${hit%%:*}
  case $file in
    *_linux.cpp) continue ;;
  esac
  rest=${hit#*:}
  line=${rest%%:*}
  text=${rest#*:}
  echo "$file:$line: Linux-only interface outside a Linux unit: ${text#"${text%%[![:space:]]*}"}" >&2
  status=1
done < <(grep -rnE --include='*.cpp' --include='*.hpp' --include='*.h' --include='*.mm' \
  --include='*.m' "$regex" "$root" || true)

if [ "$status" -ne 0 ]; then
  echo "check-portability: move these behind os.hpp, with the Linux code in os_linux.cpp" >&2
fi

# --- 2. Apple's availability rules -------------------------------------------
libcxx=/usr/lib/llvm-19/include/c++/v1
if ! command -v clang++-19 >/dev/null || [ ! -f "$libcxx/__config_site" ]; then
  scripts/deps.sh clang-19 libc++-19-dev libc++abi-19-dev
fi
# The deployment target, from the one place the build sets it.
min=$(sed -nE 's/^ *set\(VAULTMERE_MACOS_MIN ([0-9.]+)\)$/\1/p' agent/CMakeLists.txt)
[ -n "$min" ] || { echo "check-portability: no VAULTMERE_MACOS_MIN in agent/CMakeLists.txt" >&2; exit 1; }

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cp -R "$libcxx" "$work/c++"
sed -i '/#define _LIBCPP_HAS_NO_VENDOR_AVAILABILITY_ANNOTATIONS/d' "$work/c++/__config_site"
cxx=(clang++-19 -std=c++23 -target "x86_64-apple-macos$min" -fsyntax-only -w
  -nostdinc++ -isystem "$work/c++" -isystem scripts/apple-stand-ins
  -isystem /usr/include/x86_64-linux-gnu
  # Clang predefines __nonnull for Apple targets, where glibc has a macro of that name.
  -U__nonnull
  # What g++ defines for C++ on Linux: glibc then declares what macOS has.
  -D_GNU_SOURCE
  # As pkg-config gives them for cpp-httplib.
  -DCPPHTTPLIB_OPENSSL_SUPPORT
  -Iagent -Idevserver -Itests
  -DVAULTMERE_AGENT_BIN='""' -DVAULTMERE_DEVSERVER_BIN='""' -DVAULTMERE_SOURCE_DIR='""')

planted='#include <charconv>
int planted(double d) { char b[32]; return static_cast<int>(std::to_chars(b, b + 32, d).ptr - b); }'
if out=$(printf '%s\n' "$planted" | "${cxx[@]}" -x c++ - 2>&1) ||
  ! grep -q "'to_chars' is unavailable: introduced in macOS" <<<"$out"; then
  echo "check-portability: a planted floating-point std::to_chars was not refused; the availability check is broken:" >&2
  echo "$out" >&2
  exit 1
fi

# Every C++ source that builds on macOS: all but the Linux units.
mapfile -t sources < <(find agent devserver tests bench -name '*.cpp' \
  ! -name '*_linux.cpp' ! -name '*_openssl.cpp' | sort)
echo "availability: ${#sources[@]} sources for macOS $min"
if ! printf '%s\0' "${sources[@]}" |
  xargs -0 -n 1 -P "$(nproc 2>/dev/null || echo 2)" "${cxx[@]}" 2>"$work/errors"; then
  grep -E 'error:' "$work/errors" >&2 || cat "$work/errors" >&2
  echo "check-portability: these do not build for macOS $min with Apple's C++ library" >&2
  status=1
fi
exit "$status"
