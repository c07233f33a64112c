#!/usr/bin/env bash
# Measures the agent's idle footprint as a whole process, over a folder of 20
# characters with their map files and 2 shared stashes at the 2-second poll,
# for DURATION seconds (180 by default) after the first uploads. It reports,
# from /proc/PID/smaps_rollup, private dirty memory (the memory only the agent
# holds and the system cannot take back without swapping: what macOS shows as
# an app's memory footprint) and the proportional set size beside the
# resident figure, which also counts shared code that can be dropped and read
# back at will; and CPU seconds per minute.
#
# Target: at most 2.0 MiB private dirty at 20 characters and a 2-second poll.
#
# The agent runs with the console menu, or with the Linux tray icon: then the
# script runs inside a session bus of its own (dbus-run-session) with a stand-in
# panel on it (vaultmere-sni-panel) that reads the icon, tooltip and menu as a
# desktop's panel does.
#
#   bench/footprint.sh [DURATION] [console|tray]
set -euo pipefail
cd "$(dirname "$0")/.."
duration=${1:-180}
mode=${2:-console}
case $mode in
  console | tray) ;;
  *) echo "usage: bench/footprint.sh [DURATION] [console|tray]" >&2; exit 2 ;;
esac
if [ "$mode" = tray ] && [ -z "${VAULTMERE_FOOTPRINT_BUS:-}" ]; then
  scripts/deps.sh
  exec env VAULTMERE_FOOTPRINT_BUS=1 dbus-run-session -- "$PWD/bench/footprint.sh" "$duration" tray
fi
scripts/deps.sh
targets=(vaultmere-agent vaultmere-devserver)
[ "$mode" = console ] || targets+=(vaultmere-sni-panel)
cmake --preset default >/dev/null
cmake --build --preset default -j"$(nproc 2>/dev/null || echo 2)" --target "${targets[@]}" >/dev/null

work=$(mktemp -d)
agent_pid='' server_pid='' panel_pid=''
trap 'kill $agent_pid $server_pid $panel_pid 2>/dev/null || true; rm -rf "$work"' EXIT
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
if [ "$mode" = tray ]; then
  build/default/vaultmere-sni-panel >"$work/panel.out" 2>&1 &
  panel_pid=$!
  for _ in $(seq 1 100); do grep -q '^ready' "$work/panel.out" && break; sleep 0.1; done
  grep -q '^ready' "$work/panel.out" || { cat "$work/panel.out" >&2; exit 1; }
  unset VAULTMERE_MENUBAR
else
  export VAULTMERE_MENUBAR=console
fi
XDG_CONFIG_HOME=$work/config build/default/vaultmere-agent </dev/null >/dev/null 2>&1 &
agent_pid=$!
if [ "$mode" = tray ]; then
  for _ in $(seq 1 100); do grep -q '^registered' "$work/panel.out" && break; sleep 0.1; done
  grep -q '^registered' "$work/panel.out" || { echo "the agent showed no tray icon" >&2; exit 1; }
fi

log=$work/config/vaultmere-agent/agent.log
for _ in $(seq 1 120); do
  n=$(grep -c ': stored\|: unchanged' "$log" 2>/dev/null || true)
  [ "${n:-0}" -ge 22 ] && break
  sleep 0.5
done
echo "uploads logged: $(grep -c ': stored\|: unchanged' "$log" || true)"

ticks=$(getconf CLK_TCK)
cpu() { awk '{print $14 + $15}' "/proc/$agent_pid/stat"; }
# "rss pss private_dirty" in KiB.
memory() {
  awk '/^Rss:/ {r = $2} /^Pss:/ {p = $2} /^Private_Dirty:/ {d = $2} END {print r, p, d}' \
    "/proc/$agent_pid/smaps_rollup"
}
start_cpu=$(cpu)
max_rss=0 max_pss=0 max_dirty=0 sum_dirty=0
for _ in $(seq 1 "$duration"); do
  sleep 1
  read -r r p d < <(memory)
  [ "$r" -gt "$max_rss" ] && max_rss=$r
  [ "$p" -gt "$max_pss" ] && max_pss=$p
  [ "$d" -gt "$max_dirty" ] && max_dirty=$d
  sum_dirty=$((sum_dirty + d))
done
end_cpu=$(cpu)
awk -v mode="$mode" -v c=$((end_cpu - start_cpu)) -v t="$ticks" -v dur="$duration" -v r="$max_rss" -v p="$max_pss" \
  -v d="$max_dirty" -v sd="$sum_dirty" -v lr="$r" -v lp="$p" -v ld="$d" 'BEGIN {
  printf "menu: %s\n", mode
  printf "duration: %d s\n", dur
  printf "private dirty: max %.2f MiB, mean %.2f MiB, last %.2f MiB (target: at most 2.00 MiB)\n",
    d / 1024, sd / dur / 1024, ld / 1024
  printf "pss: max %.2f MiB, last %.2f MiB\n", p / 1024, lp / 1024
  printf "resident: max %.2f MiB, last %.2f MiB\n", r / 1024, lr / 1024
  printf "cpu: %.4f s per minute\n", (c / t) * 60 / dur }'
