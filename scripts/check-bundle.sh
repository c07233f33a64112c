#!/usr/bin/env bash
# macOS only (run by the bundle's install step, and by the macOS CI job).
# Fails when a Mach-O file in the app bundle links a library that is neither
# part of macOS (/usr/lib, /System) nor inside the bundle, or needs a newer
# macOS than the bundle's LSMinimumSystemVersion. Names each file and library.
#
#   scripts/check-bundle.sh "PATH/Vaultmere Agent.app"
set -euo pipefail
app=${1:?usage: scripts/check-bundle.sh APP}
min=$(/usr/libexec/PlistBuddy -c 'Print :LSMinimumSystemVersion' "$app/Contents/Info.plist")

# Whether version $1 is above version $2.
above() { [ "$1" != "$2" ] && [ "$(printf '%s\n%s\n' "$1" "$2" | sort -V | tail -n 1)" = "$1" ]; }

status=0
checked=0
while IFS= read -r -d '' file; do
  file -b "$file" | grep -q 'Mach-O' || continue
  checked=$((checked + 1))
  # Past the file's own name; a universal file adds a line per architecture.
  while read -r lib _; do
    case $lib in
      /usr/lib/* | /System/*) ;;
      @rpath/* | @executable_path/* | @loader_path/*)
        if [ ! -e "$app/Contents/Frameworks/${lib##*/}" ]; then
          echo "$file: links $lib, which is not in Contents/Frameworks" >&2
          status=1
        fi
        ;;
      *)
        echo "$file: links $lib, outside macOS and the bundle" >&2
        status=1
        ;;
    esac
  done < <(otool -L "$file" | tail -n +2 | grep -v ':$')
  need=$(otool -l "$file" | awk '
    /LC_BUILD_VERSION|LC_VERSION_MIN_MACOSX/ { seen = 1 }
    seen && ($1 == "minos" || $1 == "version") { print $2; exit }')
  if [ -n "$need" ] && above "$need" "$min"; then
    echo "$file: built for macOS $need, above the bundle's minimum $min" >&2
    status=1
  fi
done < <(find "$app/Contents" -type f -print0)

if [ "$checked" -eq 0 ]; then
  echo "check-bundle: no Mach-O file in $app" >&2
  exit 1
fi
[ "$status" -eq 0 ] && echo "check-bundle: $checked Mach-O file(s) link only macOS and the bundle, for macOS $min"
exit "$status"
