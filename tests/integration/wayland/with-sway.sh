#!/usr/bin/env bash
# Runs a command inside a headless sway session (no GPU, no input devices): starts sway as an
# unprivileged user (sway refuses to run as root), with a 1600x1000 output (at the scale in
# KESTROVE_SWAY_SCALE, 1 by default), Xwayland, and bindings on Super+E and Alt+Tab that each
# leave a file in $KESTROVE_SWAY_TRACE. The command
# gets WAYLAND_DISPLAY (an absolute socket path), SWAYSOCK, DISPLAY (sway's Xwayland) and
# KESTROVE_SWAY_TRACE; sway stops when it ends. Exit status: the command's, or 77 when sway
# cannot start here.
set -euo pipefail

user=kestrove-sway
if [ "$(id -u)" = 0 ]; then
  id "$user" >/dev/null 2>&1 || useradd --system --no-create-home --shell /usr/sbin/nologin "$user"
  run_as=(runuser -u "$user" --)
else
  run_as=()
fi

runtime=$(mktemp -d /tmp/kestrove-sway.XXXXXX)
trace=$runtime/trace
mkdir -p "$trace"
chmod 700 "$runtime"
chmod 777 "$trace"
[ "$(id -u)" = 0 ] && chown "$user" "$runtime"

cat >"$runtime/config" <<CONF
output HEADLESS-1 resolution 1600x1000 position 0 0 scale ${KESTROVE_SWAY_SCALE:-1}
xwayland enable
focus_follows_mouse no
default_border none
default_floating_border none
floating_maximum_size -1 x -1
bindsym Mod4+e exec touch $trace/super-e
bindsym Mod1+Tab exec touch $trace/alt-tab
CONF
chmod 644 "$runtime/config"

"${run_as[@]}" env -i PATH=/usr/bin:/bin HOME="$runtime" XDG_RUNTIME_DIR="$runtime" \
  WLR_BACKENDS=headless WLR_RENDERER=pixman WLR_LIBINPUT_NO_DEVICES=1 \
  sway -c "$runtime/config" >"$runtime/sway.log" 2>&1 &
sway=$!
cleanup() {
  kill "$sway" 2>/dev/null || true
  wait "$sway" 2>/dev/null || true
  rm -rf "$runtime"
}
trap cleanup EXIT

socket=
ipc=
for _ in $(seq 100); do
  socket=$(find "$runtime" -maxdepth 1 -type s -name 'wayland-*' | head -n1)
  ipc=$(find "$runtime" -maxdepth 1 -type s -name 'sway-ipc.*' | head -n1)
  [ -n "$socket" ] && [ -n "$ipc" ] && break
  kill -0 "$sway" 2>/dev/null || break
  sleep 0.1
done
if [ -z "$socket" ] || [ -z "$ipc" ]; then
  echo "sway did not start:" >&2
  cat "$runtime/sway.log" >&2
  exit 77
fi

export WAYLAND_DISPLAY=$socket SWAYSOCK=$ipc KESTROVE_SWAY_TRACE=$trace
# sway's Xwayland display, as sway's children see it.
swaymsg -q exec "printenv DISPLAY > $trace/.display" || true
for _ in $(seq 50); do [ -s "$trace/.display" ] && break; sleep 0.1; done
if [ -s "$trace/.display" ]; then
  export DISPLAY=$(cat "$trace/.display")
  # Xwayland serves its own user only: let this one in too.
  swaymsg -q exec "xhost +si:localuser:$(id -un) && touch $trace/.xhost" || true
  for _ in $(seq 100); do [ -e "$trace/.xhost" ] && break; sleep 0.1; done
  rm -f "$trace/.xhost"
fi
rm -f "$trace/.display"
set +e
"$@"
status=$?
set -e
exit $status
