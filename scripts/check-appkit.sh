#!/usr/bin/env bash
# Checks the AppKit menu bar here, where there is no macOS: compiles
# agent/menubar_appkit.mm against GNUstep's AppKit with the project's warnings
# as errors, then runs tests/appkit_smoke.mm under a virtual X display with
# the real menu code. Installs what it needs with apt. Exits non-zero on any
# failure.
#
# GNUstep has no system status bar, so the status item itself is not seen
# here; the smoke test says what it checked instead. What only a Mac can
# check is listed in the README ("Building on a Mac").
set -euo pipefail
cd "$(dirname "$0")/.."

# The smoke test links the core library of the default build (a no-op when
# the default stage has just built it).
scripts/deps.sh libgnustep-gui-dev gobjc++ gnustep-back0.29 xvfb xauth
cmake --preset default -DVAULTMERE_WERROR=ON >/dev/null
cmake --build --preset default --target vaultmere_core -j"$(nproc 2>/dev/null || echo 2)"

out=build/appkit
mkdir -p "$out"
# GNUstep's headers are third-party: included as system headers so that the
# warnings stay about our code. Its "-I." and dependency-file flags are dropped.
read -r -a objc_flags <<<"$(gnustep-config --objc-flags |
  sed -E 's/(^| )-I\.( |$)/ /; s/-MMD|-MP//g; s/(^| )-I/\1-isystem /g')"
read -r -a gui_libs <<<"$(gnustep-config --gui-libs)"
read -r -a net_libs <<<"$(pkg-config --libs libcurl libzip)"
cxx=(g++ -std=c++23 -x objective-c++ "${objc_flags[@]}" -Wall -Wextra -Wpedantic -Wshadow -Werror
  -Iagent)

echo "== appkit: compile"
"${cxx[@]}" -c agent/menubar_appkit.mm -o "$out/menubar_appkit.o"
"${cxx[@]}" -c tests/appkit_smoke.mm -o "$out/appkit_smoke.o"
g++ -o "$out/appkit_smoke" "$out/appkit_smoke.o" "$out/menubar_appkit.o" \
  build/default/agent/libvaultmere_core.a "${net_libs[@]}" -lcrypto "${gui_libs[@]}"

echo "== appkit: smoke test under Xvfb"
# GNUstep keeps its defaults under HOME: give it one of its own.
gs_home=$(mktemp -d)
trap 'rm -rf "$gs_home"' EXIT
# xvfb-run waits for the server's ready signal and stops it afterwards; the
# timeout only guards against a hang.
HOME=$gs_home xvfb-run -a -s "-screen 0 800x600x24 -nolisten tcp" \
  timeout 120 "$out/appkit_smoke" 2> >(grep -v 'Failed to determine offsets for style' >&2)
