#!/usr/bin/env bash
# For the demo's two-way mode: another machine ("demo-pc2") uploads a new
# valid character save NAME.d2s (1024 bytes) to the running demo's stand-in
# service, which makes it the service's current copy. In two-way mode the
# menu then shows "Pull latest now (1 newer)" after the next check, and
# "Pull latest now" brings it down (after its dialog; on Debian there is no
# dialog, so the pull is refused unless an `osascript` stand-in answers).
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/deps.sh curl
name=${1:-Hero}
config=.demo/config/vaultmere-agent/config.json
[ -f "$config" ] || { echo "server-save: start scripts/demo.sh first" >&2; exit 1; }
url=$(sed -n 's/^ *"url": "\(.*\)",$/\1/p' "$config")
token=$(sed -n 's/^ *"token": "\(.*\)",$/\1/p' "$config")

tmp=$(mktemp)
trap 'rm -f "$tmp"' EXIT
head -c 1024 /dev/urandom >"$tmp"
printf '\x55\xaa\x55\xaa' | dd of="$tmp" bs=1 seek=0 conv=notrunc status=none
printf '\x00\x04\x00\x00' | dd of="$tmp" bs=1 seek=8 conv=notrunc status=none
sha=$(sha256sum "$tmp" | cut -d' ' -f1)
body=$(printf '{"raw_base64":"%s","sha256":"%s","source_machine":"demo-pc2","filename":"%s.d2s"}' \
  "$(base64 -w0 "$tmp")" "$sha" "$name")
# The token goes in a header file, not on the command line other users can read.
headers=$(mktemp)
trap 'rm -f "$tmp" "$headers"' EXIT
printf 'Authorization: Bearer %s\nContent-Type: application/json\n' "$token" >"$headers"
curl -sS --fail-with-body -H @"$headers" --data-binary "$body" "$url/api/v1/snapshots"
echo
echo "Uploaded $name.d2s ($sha) to $url as demo-pc2"
