#!/usr/bin/env bash
# Fails when a Linux-only interface appears in the agent outside its Linux
# units (files named *_linux.cpp, which CMake builds only on Linux), so that
# the same tree keeps building for macOS. It names each file and line.
#
# Only agent/ is scanned: the stand-in service, the tests and the benchmarks
# run only on the Linux build machines and may use what they like.
#
# The match is on the text, comments included: name such an interface in a
# comment only inside a Linux unit.
#
#   scripts/check-portability.sh [FOLDER]   (agent/ by default; relative to the repository)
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
exit "$status"
