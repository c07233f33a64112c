#!/usr/bin/env bash
# Drops a small valid character save (NAME.d2s, 1024 bytes) into the demo
# saves folder, or into the folder given as the second argument. The file is
# written beside the folder first and moved in whole.
set -euo pipefail
cd "$(dirname "$0")/.."
name=${1:-Hero}
dir=${2:-$PWD/.demo/saves}
tmp=$(mktemp)
head -c 1024 /dev/urandom >"$tmp"
printf '\x55\xaa\x55\xaa' | dd of="$tmp" bs=1 seek=0 conv=notrunc status=none
printf '\x00\x04\x00\x00' | dd of="$tmp" bs=1 seek=8 conv=notrunc status=none
chmod 644 "$tmp"
mv "$tmp" "$dir/$name.d2s"
echo "Wrote $dir/$name.d2s"
