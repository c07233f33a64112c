#!/usr/bin/env bash
# The long form of the crash-safety test: the built agent killed at KILLS
# random points of its pulls (SIGKILL, then a restart that must recover),
# from SEED. The same seed replays the same kill delays.
#
#   scripts/crash-soak.sh [KILLS [SEED]]     (defaults: 1000, the date)
set -euo pipefail
cd "$(dirname "$0")/.."
kills="${1:-1000}"
seed="${2:-$(date +%Y%m%d%H%M)}"
scripts/deps.sh >/dev/null
cmake --preset default >/dev/null
cmake --build --preset default >/dev/null
echo "crash soak: $kills kills, seed $seed"
VAULTMERE_CRASH_KILLS="$kills" VAULTMERE_CRASH_SEED="$seed" \
  build/default/tests/vaultmere_tests --gtest_filter='CrashSafety.Killed*'
