#!/usr/bin/env bash
# Shows the conflict question with the real zenity on a virtual X display and
# answers it with each button by keyboard, as a player would; the first
# dialog is photographed into build/zenity/conflict.png. The other dialogs'
# argument lists are checked against stand-ins in the test suite. Installs
# what it needs with apt. Exits non-zero on any failure.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/deps.sh zenity fonts-dejavu-core xvfb xauth xdotool imagemagick
cmake --preset default -DVAULTMERE_WERROR=ON >/dev/null
cmake --build --preset default --target vaultmere_tests -j"$(nproc 2>/dev/null || echo 2)"

out=build/zenity
mkdir -p "$out"
rm -f "$out/conflict.png"
# GTK keeps settings and caches under HOME: give it one of its own; no
# session bus, so GTK's accessibility bridge stays quiet.
gtk_home=$(mktemp -d)
trap 'rm -rf "$gtk_home"' EXIT
echo "== zenity: the conflict question under Xvfb"
HOME="$gtk_home" NO_AT_BRIDGE=1 VAULTMERE_REAL_ZENITY=1 \
  VAULTMERE_ZENITY_SCREENSHOT="$PWD/$out/conflict.png" \
  xvfb-run -a -s "-screen 0 1024x768x24" \
  build/default/tests/vaultmere_tests --gtest_filter='RealZenity.*' 2>&1 |
  grep -v 'XGetInputFocus returned the focused window'
test -s "$out/conflict.png"
echo "== zenity: screenshot in $out/conflict.png"
