#!/usr/bin/env bash
# The demo: installs what is missing, builds, then runs the local dev service, a dev host
# agent with a synthetic desktop, and the viewer pointed at them. Ctrl+C ends it all.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/build.sh

demo=build/demo
bash scripts/make-dev-certs.sh "$demo/certs"
pids=()
cleanup() { for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done; }
trap cleanup EXIT INT TERM

build/tools/devservice/devservice --cert "$demo/certs/server.pem" --key "$demo/certs/server.key" \
  >"$demo/devservice.out" 2>"$demo/devservice.log" &
pids+=($!)
for _ in $(seq 100); do [ -s "$demo/devservice.out" ] && break; sleep 0.1; done
api=$(sed -n 's/.*"api":\([0-9]*\).*/\1/p' "$demo/devservice.out")
sig=$(sed -n 's/.*"signaling":\([0-9]*\).*/\1/p' "$demo/devservice.out")
[ -n "$api" ] || { echo "the dev service did not start; see $demo/devservice.log"; exit 1; }

if [ -x build/tools/devhost/devhost ] && [ "${sig:-0}" != 0 ]; then
  build/tools/devhost/devhost --signaling "wss://127.0.0.1:$sig" --ca "$demo/certs/ca.pem" \
    --host-id h-596465315 --secret dev-host-secret --password demo-unattended \
    --log "$demo/devhost-messages.jsonl" >"$demo/devhost.out" 2>"$demo/devhost.log" &
  pids+=($!)
fi

# The viewer reads its settings from $XDG_CONFIG_HOME/kestrove-viewer/settings.json.
config="$PWD/$demo/config"
mkdir -p "$config/kestrove-viewer"
cat >"$config/kestrove-viewer/settings.json" <<JSON
{"serviceBaseUrl": "https://127.0.0.1:$api",
 "signalingUrl": "wss://127.0.0.1:$sig",
 "iceServers": [],
 "caCertificates": ["$PWD/$demo/certs/ca.pem"]}
JSON

# Qt keeps per-user runtime files there; a login session sets it, a bare shell may not.
if [ -z "${XDG_RUNTIME_DIR:-}" ]; then
  XDG_RUNTIME_DIR=$(mktemp -d)
  export XDG_RUNTIME_DIR
  trap 'cleanup; rm -rf "$XDG_RUNTIME_DIR"' EXIT
fi

if [ -z "${DISPLAY:-}" ]; then
  n=80
  while [ -e /tmp/.X11-unix/X$n ]; do n=$((n + 1)); done
  Xvfb :$n -screen 0 1600x1000x24 -nolisten tcp >/dev/null 2>&1 &
  pids+=($!)
  export DISPLAY=:$n
  sleep 1
  echo "No display was set: the viewer runs on the virtual display $DISPLAY"
  echo "(look at it with: DISPLAY=$DISPLAY import -window root shot.png)."
fi

cat <<TXT
Kestrove demo
  sign in with   demo@kestrove.test / kestrove-demo
  Device ID      596 465 315   (unattended password: demo-unattended)
  dev service    https://127.0.0.1:$api   signaling wss://127.0.0.1:$sig
TXT
XDG_CONFIG_HOME="$config" build/src/kestrove-viewer
