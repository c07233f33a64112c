#!/usr/bin/env bash
# Builds and runs the whole test suite: a check that the agent stays buildable
# on macOS, the default build, then the same tests under AddressSanitizer +
# UndefinedBehaviorSanitizer, then the threaded tests under ThreadSanitizer.
set -euo pipefail
cd "$(dirname "$0")/.."
# First, as it needs nothing installed and takes no time.
echo "== portability"
scripts/check-portability.sh
scripts/deps.sh

jobs=$(nproc 2>/dev/null || echo 2)
stage() {
  local preset=$1 filter=${2:-} exclude=${3:-}
  local start=$SECONDS
  echo "== $preset: configure and build"
  cmake --preset "$preset" -DVAULTMERE_WERROR=ON >/dev/null
  cmake --build --preset "$preset" -j"$jobs"
  echo "== $preset: test"
  local select=()
  if [ -n "$filter" ]; then select+=(-R "$filter"); fi
  if [ -n "$exclude" ]; then select+=(-E "$exclude"); fi
  ctest --preset "$preset" -j"$jobs" "${select[@]}"
  echo "== $preset: done in $((SECONDS - start)) s"
}

stage default
# The AppKit menu bar, compiled against GNUstep and run under Xvfb.
scripts/check-appkit.sh
stage sanitize
# The tests that run several threads against one watcher or menu.
stage tsan '^(Watch|Scan|Tray|ConsoleMenuBar|Log|RequestQueues|StatusBoard|ClickQueue)'
