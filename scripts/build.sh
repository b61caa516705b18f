#!/usr/bin/env bash
# Installs what is missing and builds everything (quietly; the log is kept).
#   scripts/build.sh                  the normal build, into build/
#   scripts/build.sh DIR CMAKE-ARGS   another build (the sanitizer build of scripts/test.sh)
# An unchanged tree is not built again: Qt 6.4's metatype extraction under the Makefile
# generator runs on every build and then regenerates and recompiles the QML module, so the
# build is skipped unless a source, script or CMake file is newer than the last good build.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
dir=${1:-build}
shift || true
stamp=$dir/.last-good-build
if [ -f "$dir/CMakeCache.txt" ] && [ -f "$stamp" ] \
   && [ -z "$(find CMakeLists.txt src tools tests bench fuzz data scripts packaging -newer "$stamp" -print -quit 2>/dev/null)" ]; then
  exit 0
fi
launcher=()
command -v ccache >/dev/null && launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
cmake -S . -B "$dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo "${launcher[@]}" "$@" >/dev/null
touch "$stamp.new"
if ! cmake --build "$dir" -j"$(nproc)" >"$dir/build.log" 2>&1; then
  grep -E "error|Error" -A3 "$dir/build.log" | head -60
  echo "build failed; full log in $dir/build.log"
  exit 1
fi
mv "$stamp.new" "$stamp"
