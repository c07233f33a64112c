#!/usr/bin/env bash
# Checks what `cmake --install` lays out on Linux, in a temporary DESTDIR:
# the program, the menu's desktop entry (valid, Exec= quoted for a prefix with
# a space in it) and the app icon at each hicolor size, then runs the
# installed program. Then builds the .deb with cpack and checks its control
# fields (each library the program links is a dependency), its files, and the
# program unpacked from it.
#
#   scripts/check-install.sh BUILD_DIR   (a configured and built tree)
set -euo pipefail
build=${1:?usage: $0 BUILD_DIR}
build=$(cd "$build" && pwd)
cd "$(dirname "$0")/.."
version=$(sed -n 's/.*Version = "\(v[0-9.]*\)".*/\1/p' agent/version.hpp)

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failures=0
fail() {
  echo "check-install: $*" >&2
  failures=$((failures + 1))
}

# The width and height a PNG's header records.
png_size() {
  od -An -tu1 -j16 -N8 "$1" | awk '{ printf "%dx%d\n", $1*16777216+$2*65536+$3*256+$4, $5*16777216+$6*65536+$7*256+$8 }'
}

# `cmake --install` into DESTDIR under PREFIX; every file it should have put
# there is checked, and nothing else may be there. EXEC_LINE is the entry's
# Exec= line that names the installed program.
check_prefix_install() {
  local prefix=$1 exec_line=$2 dest=$work/destdir
  rm -rf "$dest"
  DESTDIR=$dest cmake --install "$build" --prefix "$prefix" >"$work/install.log" ||
    { cat "$work/install.log" >&2; fail "cmake --install failed"; return; }
  local root=$dest$prefix
  local got want
  got=$(cd "$dest" && find . -type f -o -type l | sed "s|^\./${prefix#/}/||" | sort)
  want=$(installed_files | sort)
  [ "$got" = "$want" ] || fail "installed files differ:
$(diff <(echo "$want") <(echo "$got") || true)"

  [ -x "$root/bin/vaultmere-agent" ] || fail "bin/vaultmere-agent is not executable"
  for size in 16 22 24 32 48 64 128 256; do
    local icon=$root/share/icons/hicolor/${size}x${size}/apps/com.vaultmere.agent.png
    [ -f "$icon" ] || continue
    [ "$(png_size "$icon")" = "${size}x${size}" ] ||
      fail "$icon is $(png_size "$icon"), not ${size}x${size}"
  done

  local entry=$root/share/applications/com.vaultmere.agent.desktop
  [ -f "$entry" ] || return
  grep -qxF "$exec_line" "$entry" || fail "no '$exec_line' in the desktop entry: $(cat "$entry")"
  grep -qx 'Icon=com.vaultmere.agent' "$entry" || fail "desktop entry: wrong Icon="
  grep -qx 'Terminal=false' "$entry" || fail "desktop entry: not Terminal=false"
  grep -q '^Categories=' "$entry" || fail "desktop entry: no Categories="
  if command -v desktop-file-validate >/dev/null; then
    desktop-file-validate "$entry" || fail "desktop-file-validate rejects the entry"
  else
    echo "check-install: desktop-file-validate not found; entry not validated" >&2
  fi
  check_runs "$root/bin/vaultmere-agent"
}

# The program starts and says its version; a home of its own, so that the
# run touches no real log, and the console menu, so that no panel is needed.
check_runs() {
  local program=$1 out
  mkdir -p "$work/home"
  out=$(HOME=$work/home VAULTMERE_MENUBAR=console "$program" -version </dev/null 2>&1) ||
    fail "$program -version failed: $out"
  [ "$out" = "vaultmere-agent $version" ] || fail "$program -version says: $out"
}

# The files an install puts under its prefix.
installed_files() {
  echo bin/vaultmere-agent
  echo share/applications/com.vaultmere.agent.desktop
  for size in 16 22 24 32 48 64 128 256; do
    echo "share/icons/hicolor/${size}x${size}/apps/com.vaultmere.agent.png"
  done
}

# What dpkg-shlibdeps finds the program needs (a package for each library it
# links, at the version its symbols ask for) must be in Depends, at that
# version or above; a package may be named with its name after the 64-bit
# time transition as an alternative.
check_depends_cover_links() {
  local program=$1 depends=$2
  command -v dpkg-shlibdeps >/dev/null ||
    { echo "check-install: dpkg-shlibdeps not found; dependencies not checked" >&2; return; }
  local dir=$work/shlibdeps needed
  mkdir -p "$dir/debian"
  printf 'Source: vaultmere-agent\n\nPackage: vaultmere-agent\nArchitecture: any\n' \
    >"$dir/debian/control"
  needed=$(cd "$dir" && dpkg-shlibdeps -O "$program" 2>/dev/null | sed -n 's/^shlibs:Depends=//p')
  [ -n "$needed" ] || { fail "dpkg-shlibdeps found nothing for $program"; return; }
  local item name min ours
  while read -r item; do
    name=${item%% *}
    min=$(sed -n 's/.*(>= \(.*\))/\1/p' <<<"$item")
    # Our entry for the package: "name (>= version)" or "name" alone.
    ours=$(tr ',|' '\n\n' <<<"$depends" | sed 's/^ *//; s/ *$//' | { grep -E "^$name( |$)" || true; } | head -n 1)
    if [ -z "$ours" ]; then
      fail "the program needs $item, which Depends does not name: $depends"
    elif [ -n "$min" ]; then
      local have
      have=$(sed -n 's/.*(>= \(.*\))/\1/p' <<<"$ours")
      [ -n "$have" ] && dpkg --compare-versions "$have" ge "$min" ||
        fail "the program needs $item; Depends says $ours"
    fi
  done < <(tr ',' '\n' <<<"$needed" | sed 's/^ *//')
}

check_deb() {
  command -v cpack >/dev/null && command -v dpkg-deb >/dev/null ||
    { echo "check-install: cpack or dpkg-deb missing; package not checked" >&2; return; }
  cpack --config "$build/CPackConfig.cmake" -G DEB -B "$work/pkg" >"$work/cpack.log" 2>&1 ||
    { cat "$work/cpack.log" >&2; fail "cpack failed"; return; }
  local deb
  deb=$(find "$work/pkg" -maxdepth 1 -name '*.deb' | head -n 1)
  [ -n "$deb" ] || { fail "cpack made no .deb"; return; }

  local maintainer arch
  maintainer=$(sed -n 's/^VAULTMERE_PACKAGE_MAINTAINER:[A-Z]*=//p' "$build/CMakeCache.txt")
  arch=$(dpkg --print-architecture)
  local field want
  while IFS='|' read -r field want; do
    [ "$(dpkg-deb -f "$deb" "$field")" = "$want" ] ||
      fail "package $field is '$(dpkg-deb -f "$deb" "$field")', not '$want'"
  done <<EOF_FIELDS
Package|vaultmere-agent
Version|${version#v}
Architecture|$arch
Maintainer|$maintainer
Section|utils
Priority|optional
EOF_FIELDS
  [ -n "$maintainer" ] || fail "no VAULTMERE_PACKAGE_MAINTAINER in the build's cache"
  local description
  description=$(dpkg-deb -f "$deb" Description)
  grep -q 'Diablo II: Resurrected' <<<"$description" || fail "package Description: $description"
  local depends
  depends=$(dpkg-deb -f "$deb" Depends)
  # The names after Debian's 64-bit time transition (Ubuntu 24.04, Debian 13).
  for group in '| libcurl4t64' '| libzip4t64' '| libssl3t64' '| libpng16-16t64'; do
    grep -qF -- "$group" <<<"$depends" || fail "package Depends lacks '$group': $depends"
  done

  # Files (folders aside), owned by root, the program 0755.
  local listing got
  listing=$(dpkg-deb -c "$deb")
  got=$(awk '$1 !~ /^d/ { print $6 }' <<<"$listing" | sed 's|^\./usr/||' | sort)
  [ "$got" = "$(installed_files | sort)" ] || fail "package files differ:
$(diff <(installed_files | sort) <(echo "$got") || true)"
  grep -Eq '^-rwxr-xr-x root/root .* \./usr/bin/vaultmere-agent$' <<<"$listing" ||
    fail "package: ./usr/bin/vaultmere-agent not 0755 root/root: $(grep bin/ <<<"$listing")"

  local unpacked=$work/unpacked
  dpkg-deb -x "$deb" "$unpacked"
  grep -qxF 'Exec="/usr/bin/vaultmere-agent"' \
    "$unpacked/usr/share/applications/com.vaultmere.agent.desktop" ||
    fail "package desktop entry: $(grep '^Exec' "$unpacked/usr/share/applications/com.vaultmere.agent.desktop")"
  check_runs "$unpacked/usr/bin/vaultmere-agent"
  check_depends_cover_links "$unpacked/usr/bin/vaultmere-agent" "$depends"
}

# The path quoted, a space kept inside the quotes; then `$` and `` ` ``
# escaped inside the quotes, each of those backslashes doubled for the string,
# and `%` doubled for the field codes.
check_prefix_install "/opt/Vaultmere Agent" 'Exec="/opt/Vaultmere Agent/bin/vaultmere-agent"'
check_prefix_install '/opt/Vault$ `x` 100%' 'Exec="/opt/Vault\\$ \\`x\\` 100%%/bin/vaultmere-agent"'
check_deb

if ((failures)); then
  echo "check-install: $failures problem(s)" >&2
  exit 1
fi
echo "check-install: ok"
