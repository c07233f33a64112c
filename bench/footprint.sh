#!/usr/bin/env bash
# Measures the agent's idle footprint as a whole process: resident memory and
# CPU seconds per minute, over a folder of 20 characters with their map files
# and 2 shared stashes at the 2-second poll, for DURATION seconds (180 by
# default) after the first uploads.
#
#   bench/footprint.sh [DURATION]
set -euo pipefail
cd "$(dirname "$0")/.."
duration=${1:-180}
scripts/deps.sh
cmake --preset default >/dev/null
cmake --build --preset default -j"$(nproc 2>/dev/null || echo 2)" --target vaultmere-agent vaultmere-devserver >/dev/null

work=$(mktemp -d)
trap 'kill $agent_pid $server_pid 2>/dev/null || true; rm -rf "$work"' EXIT
mkdir -p "$work/saves" "$work/config/vaultmere-agent" "$work/server"

save() {  # name size
  local f="$work/saves/$1" size=$2
  head -c "$size" /dev/urandom >"$f"
  printf '\x55\xaa\x55\xaa' | dd of="$f" bs=1 seek=0 conv=notrunc status=none
  printf "$(printf '\\x%02x\\x%02x\\x%02x\\x%02x' $((size & 255)) $(((size >> 8) & 255)) $(((size >> 16) & 255)) 0)" |
    dd of="$f" bs=1 seek=8 conv=notrunc status=none
}
stash() {  # name: two sections of 4096 bytes
  local f="$work/saves/$1"
  : >"$f"
  for _ in 1 2; do
    local sec; sec=$(mktemp)
    head -c 4096 /dev/urandom >"$sec"
    printf '\x55\xaa\x55\xaa' | dd of="$sec" bs=1 seek=0 conv=notrunc status=none
    printf '\x00\x10' | dd of="$sec" bs=1 seek=16 conv=notrunc status=none
    cat "$sec" >>"$f"; rm -f "$sec"
  done
}
for i in $(seq 1 20); do
  save "Hero$i.d2s" 8192
  for ext in map ma0 ma1 ma2; do head -c 4096 /dev/urandom >"$work/saves/Hero$i.$ext"; done
done
stash SharedStashSoftCoreV2.d2i
stash SharedStashHardCoreV2.d2i

fifo=$work/server.out
mkfifo "$fifo"
build/default/vaultmere-devserver --data "$work/server" --port 0 --token bench >"$fifo" 2>/dev/null &
server_pid=$!
read -r line <"$fifo"
url=${line##* }
cat >"$work/config/vaultmere-agent/config.json" <<JSON
{
  "url": "$url",
  "token": "bench",
  "saves_dir": "$work/saves",
  "poll_interval": 2,
  "sync_mode": "push"
}
JSON
XDG_CONFIG_HOME=$work/config build/default/vaultmere-agent </dev/null >/dev/null 2>&1 &
agent_pid=$!

log=$work/config/vaultmere-agent/agent.log
for _ in $(seq 1 120); do
  n=$(grep -c ': stored\|: unchanged' "$log" 2>/dev/null || true)
  [ "${n:-0}" -ge 22 ] && break
  sleep 0.5
done
echo "uploads logged: $(grep -c ': stored\|: unchanged' "$log" || true)"

ticks=$(getconf CLK_TCK)
cpu() { awk '{print $14 + $15}' "/proc/$agent_pid/stat"; }
rss() { awk '/VmRSS/ {print $2}' "/proc/$agent_pid/status"; }
start_cpu=$(cpu)
max_rss=0
for _ in $(seq 1 "$duration"); do
  sleep 1
  r=$(rss); [ "$r" -gt "$max_rss" ] && max_rss=$r
done
end_cpu=$(cpu)
awk -v c=$((end_cpu - start_cpu)) -v t="$ticks" -v d="$duration" -v r="$max_rss" 'BEGIN {
  printf "duration: %d s\nmax resident: %.2f MiB\ncpu: %.4f s per minute\n", d, r / 1024, (c / t) * 60 / d }'
