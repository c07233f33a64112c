#!/usr/bin/env bash
# Builds and runs the whole test suite: the checks that the tree stays
# buildable on macOS, the default build, the build against LLVM's libc++
# (Apple's C++ library is a libc++), then the same tests under
# AddressSanitizer + UndefinedBehaviorSanitizer, then the threaded tests under
# ThreadSanitizer.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/deps.sh clang-19 libc++-19-dev libc++abi-19-dev
# First, as it builds nothing.
echo "== portability"
scripts/check-portability.sh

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
# clang 19 with libc++ (hardened) builds the agent and every test that does
# not need the stand-in service (Debian's cpp-httplib is built against
# libstdc++); the end-to-end tests of the default build then drive that agent.
stage libcxx '' '^E2ETwoWayPeriodic\.'
echo "== libcxx: end to end with the libc++ agent"
VAULTMERE_TEST_AGENT=$PWD/build/libcxx/vaultmere-agent \
  ctest --preset default -j"$jobs" -R '^(E2E|UpdateE2E)' -E '^E2ETwoWayPeriodic\.'
# The AppKit menu bar, compiled against GNUstep and run under Xvfb.
scripts/check-appkit.sh
# The Linux desktop's conflict question with the real zenity, under Xvfb.
scripts/check-zenity.sh
stage sanitize
# The tests that run several threads against one watcher or menu.
stage tsan '^(Watch|Scan|Tray|ConsoleMenuBar|MenuModel|Log|RequestQueues|StatusBoard|ClickQueue)'
