#!/usr/bin/env bash
# Usage: check_package_install.sh PACKAGE_BUILD_DIR
# Installs the package with apt-get as a user would, runs the installed program to its sign-in
# window on a display of its own, and purges the package again. Skipped where it cannot
# install, or where the package is installed already (that installation is left alone).
set -euo pipefail
dir=$1
fail() { echo "FAIL: $*"; [ -f "${out:-}" ] && cat "$out"; exit 1; }
debs=("$dir"/kestrove-viewer_*_amd64.deb)
deb=$(realpath "${debs[0]}")
[ -f "$deb" ] || fail "no package in $dir"
[ "$(id -u)" = 0 ] || { echo "SKIP: installing a package needs root"; exit 77; }
if dpkg-query -W -f '${Status}' kestrove-viewer 2>/dev/null | grep -q ' installed$'; then
  echo "SKIP: kestrove-viewer is installed on this machine already"
  exit 77
fi

tmp=$(mktemp -d)
chmod 700 "$tmp"
pids=()
apt=(apt-get -y -q -o DPkg::Lock::Timeout=300)
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  if dpkg-query -W -f '${Status}' kestrove-viewer 2>/dev/null | grep -q ' installed$'; then
    "${apt[@]}" purge kestrove-viewer >/dev/null 2>&1 || echo "could not purge kestrove-viewer"
  fi
  rm -rf "$tmp"
}
trap cleanup EXIT
"${apt[@]}" --no-install-recommends install "$deb" >"$tmp/apt" 2>&1 \
  || { cat "$tmp/apt"; fail "apt-get install"; }

version=$(dpkg-deb -f "$deb" Version)
[ "$(command -v kestrove-viewer)" = /usr/bin/kestrove-viewer ] || fail "not on PATH: $(command -v kestrove-viewer)"
[ "$(kestrove-viewer --version)" = "kestrove-viewer $version" ] || fail "--version: $(kestrove-viewer --version)"

n=70
while [ -e /tmp/.X11-unix/X$n ] || [ -e /tmp/.X$n-lock ]; do n=$((n + 1)); done
Xvfb :$n -screen 0 1600x1000x24 -nolisten tcp >/dev/null 2>&1 &
pids+=($!)
for _ in $(seq 100); do [ -e /tmp/.X11-unix/X$n ] && break; sleep 0.1; done

# Only what the package installed: none of the build's or the tests' module and plugin paths.
out=$tmp/viewer.log
mkdir -p "$tmp/home" "$tmp/runtime"
chmod 700 "$tmp/runtime"
env -i PATH=/usr/bin:/bin HOME="$tmp/home" XDG_RUNTIME_DIR="$tmp/runtime" DISPLAY=:$n LANG=C.UTF-8 \
  kestrove-viewer >"$out" 2>&1 &
viewer=$!
pids+=($viewer)
for _ in $(seq 300); do
  xwininfo -display :$n -root -tree 2>/dev/null | grep -q '"Kestrove Viewer": ("kestrove-viewer"' && break
  kill -0 $viewer 2>/dev/null || fail "the installed program ended before its window showed"
  sleep 0.1
done
window=$(xwininfo -display :$n -root -tree | awk '/"Kestrove Viewer": \("kestrove-viewer"/ {print $1; exit}')
[ -n "$window" ] || fail "no window"
# The sign-in screen is up once its window is; give a failing QML component time to report.
sleep 2
kill -0 $viewer 2>/dev/null || fail "the installed program ended on its sign-in screen"
# Without an SVG icon engine the window silently has no icon.
xprop -display :$n -id "$window" _NET_WM_ICON | grep -q 'Icon (' || fail "the window has no icon"
kill -TERM $viewer
wait $viewer || fail "exit status $? after SIGTERM"
if grep -iE 'qml|module|plugin|gst|element|not installed|cannot|could not|failed' "$out"; then
  fail "the installed program reported a missing piece"
fi
echo "installed, started to its sign-in window and purged: $deb"
