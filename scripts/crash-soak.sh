#!/usr/bin/env bash
# The long forms of the crash-safety tests, on the built agent.
#   kills:  KILLS random SIGKILLs from SEED, each followed by a restart that
#           must recover: two fifths in its pulls, two fifths in conflict
#           answers and map files going both ways, one fifth in its
#           self-update. The same seed replays the same kill delays.
#   faults: every file-system call of one pull and of one self-update failing
#           once with EIO and once with ENOSPC (strace's syscall tampering).
#
#   scripts/crash-soak.sh [--kills-only | --faults-only] [KILLS [SEED]]
#                                              (defaults: 1000, the date)
set -euo pipefail
cd "$(dirname "$0")/.."
mode=all
case "${1:-}" in
  --kills-only) mode=kills; shift ;;
  --faults-only) mode=faults; shift ;;
  -h | --help) sed -n '2,11p' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;;
  -*) echo "unknown option: $1" >&2; exit 2 ;;
esac
kills="${1:-1000}"
seed="${2:-$(date +%Y%m%d%H%M)}"
scripts/deps.sh >/dev/null
cmake --preset default >/dev/null
cmake --build --preset default >/dev/null
tests=build/default/tests/vaultmere_tests

if [ "$mode" != faults ]; then
  pulls=$((kills * 2 / 5))
  conflicts=$((kills * 2 / 5))
  updates=$((kills - pulls - conflicts))
  echo "crash soak: $kills kills ($pulls in pulls, $conflicts in conflict answers and map files," \
    "$updates in updates), seed $seed"
  run_kills() {
    VAULTMERE_CRASH_KILLS="$1" VAULTMERE_CRASH_SEED="$seed" "$tests" --gtest_filter="$2"
  }
  run_kills "$pulls" 'CrashSafety.KilledAtRandomPointsOfItsPulls*'
  run_kills "$conflicts" 'CrashSafety.KilledAtRandomPointsOfConflictAnswers*'
  run_kills "$updates" 'CrashSafety.KilledAtRandomPointsOfItsSelfUpdate*'
fi
if [ "$mode" != kills ]; then
  echo "fault sweeps: each file-system call of one pull and of one update failing with EIO and with ENOSPC"
  VAULTMERE_FAULT_BOTH_ERRORS=1 "$tests" --gtest_filter='CrashSafety.EachFileSystemCall*'
fi
