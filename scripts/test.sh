#!/usr/bin/env bash
# Installs what is missing, builds, and runs the whole test suite through ctest; then runs it
# a second time in a build with AddressSanitizer, UBSan and LeakSanitizer (build-asan/, clang),
# with a short smoke run of every fuzz target (KESTROVE_SANITIZED_RUN=0 skips that). Extra
# arguments go to every ctest run. Window tests run on a private Xvfb display that this
# script starts and stops. Everything after the installs runs in a network namespace of its own
# (scripts/in-netns.sh): the tests reach only loopback and that namespace's address.
set -euo pipefail
cd "$(dirname "$0")/.."

if [ -z "${KESTROVE_NETNS_ADDRESS:-}" ]; then
  bash scripts/install-deps.sh
  exec bash scripts/in-netns.sh bash scripts/test.sh "$@"
fi
bash scripts/build.sh

n=90
while [ -e /tmp/.X11-unix/X$n ] || [ -e /tmp/.X$n-lock ]; do n=$((n + 1)); done
Xvfb :$n -screen 0 1600x1000x24 -nolisten tcp >/dev/null 2>&1 &
xvfb=$!
runtime=$(mktemp -d)
cleanup() { kill "$xvfb" 2>/dev/null || true; rm -rf "$runtime"; }
trap cleanup EXIT
for _ in $(seq 50); do [ -e /tmp/.X11-unix/X$n ] && break; sleep 0.1; done

export DISPLAY=:$n
export XDG_RUNTIME_DIR=$runtime
export QT_QUICK_CONTROLS_STYLE=Material
ctest --test-dir build --output-on-failure --timeout 600 "$@"

[ "${KESTROVE_SANITIZED_RUN:-1}" = 1 ] || exit 0
echo "== sanitizer build (AddressSanitizer, UBSan, LeakSanitizer) and fuzz smoke runs"
bash scripts/build.sh build-asan -DCMAKE_CXX_COMPILER=clang++ -DKESTROVE_SANITIZE=address,undefined
ctest --test-dir build-asan --output-on-failure --timeout 900 "$@"
