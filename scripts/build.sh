#!/usr/bin/env bash
# Installs what is missing and builds everything (quietly; the log is kept).
#   scripts/build.sh                  the normal build, into build/
#   scripts/build.sh DIR CMAKE-ARGS   another build (the sanitizer build of scripts/test.sh)
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
dir=${1:-build}
shift || true
launcher=()
command -v ccache >/dev/null && launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
cmake -S . -B "$dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo "${launcher[@]}" "$@" >/dev/null
if ! cmake --build "$dir" -j"$(nproc)" >"$dir/build.log" 2>&1; then
  grep -E "error|Error" -A3 "$dir/build.log" | head -60
  echo "build failed; full log in $dir/build.log"
  exit 1
fi
