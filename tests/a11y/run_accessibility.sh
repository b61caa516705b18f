#!/usr/bin/env bash
# Runs the viewer against the dev service and a dev host with the accessibility bus on, and
# lets accessibility.py walk the screens the way a screen reader user would.
set -euo pipefail
viewer=$1 devservice=$2 devhost=$3 src=$4
work=$(mktemp -d)
pids=()
cleanup() { for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done; rm -rf "$work"; }
trap cleanup EXIT

/usr/libexec/at-spi-bus-launcher --launch-immediately >/dev/null 2>&1 &
pids+=($!)
bash "$src/scripts/make-dev-certs.sh" "$work/certs"
"$devservice" --cert "$work/certs/server.pem" --key "$work/certs/server.key" >"$work/service.out" 2>/dev/null &
pids+=($!)
for _ in $(seq 100); do [ -s "$work/service.out" ] && break; sleep 0.1; done
api=$(sed -n 's/.*"api":\([0-9]*\).*/\1/p' "$work/service.out")
sig=$(sed -n 's/.*"signaling":\([0-9]*\).*/\1/p' "$work/service.out")
"$devhost" --signaling "wss://127.0.0.1:$sig" --ca "$work/certs/ca.pem" --host-id h-596465315 \
  --secret dev-host-secret --approve-delay-ms 200 --password pw --log "$work/host.log" >/dev/null 2>&1 &
pids+=($!)
mkdir -p "$work/config/kestrove-viewer"
cat >"$work/config/kestrove-viewer/settings.json" <<JSON
{"serviceBaseUrl": "https://127.0.0.1:$api", "signalingUrl": "wss://127.0.0.1:$sig",
 "iceServers": [], "caCertificates": ["$work/certs/ca.pem"]}
JSON
XDG_CONFIG_HOME="$work/config" "$viewer" >"$work/viewer.log" 2>&1 &
pids+=($!)
KESTROVE_HOST_LOG="$work/host.log" /usr/bin/python3 "$src/tests/a11y/accessibility.py"
