#!/usr/bin/env bash
# Builds the agent and the local stand-in service, starts the service on
# loopback and runs the agent in this terminal, watching a demo saves folder,
# with the console menu bar on standard input. Everything it writes stays in
# .demo/ in the repository (its own configuration folder, the service's data
# and the saves folder); your real configuration is not touched.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
scripts/deps.sh

cmake --preset default >/dev/null
cmake --build --preset default -j"$(nproc 2>/dev/null || echo 2)" --target vaultmere-agent vaultmere-devserver

demo=$root/.demo
mkdir -p "$demo/saves" "$demo/server" "$demo/config/vaultmere-agent"
token=${VAULTMERE_DEMO_TOKEN:-$(head -c 16 /dev/urandom | od -An -tx1 | tr -d ' \n')}

# The stand-in service, on a free loopback port; its first line names the address.
fifo=$(mktemp -u)
mkfifo "$fifo"
build/default/vaultmere-devserver --data "$demo/server" --port 0 --token "$token" >"$fifo" 2>"$demo/devserver.log" &
server_pid=$!
trap 'kill $server_pid 2>/dev/null || true; rm -f "$fifo"' EXIT
read -r first_line <"$fifo"
url=${first_line##* }
echo "Stand-in service: $url (log: $demo/devserver.log)"

# A ready configuration, so no first-run dialog is needed on this machine.
export XDG_CONFIG_HOME=$demo/config
cat >"$demo/config/vaultmere-agent/config.json" <<JSON
{
  "url": "$url",
  "token": "$token",
  "saves_dir": "$demo/saves",
  "poll_interval": 2,
  "sync_mode": "push"
}
JSON
chmod 600 "$demo/config/vaultmere-agent/config.json"

cat <<TEXT

Vaultmere Agent is watching $demo/saves
  In another terminal, drop a sample save into it:   scripts/sample-save.sh Hero
  Then type here:   menu                  (shows the menu and the tooltip)
                    click Pause sync      (or any other title the menu shows)
                    click 5 seconds
                    quit
  The agent's log:  $demo/config/vaultmere-agent/agent.log

TEXT
# The console menu, which the lines above drive, even on a desktop that would show the tray icon.
VAULTMERE_MENUBAR=console build/default/vaultmere-agent
