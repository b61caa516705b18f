#!/usr/bin/env bash
# Installs what is missing and builds everything into build/ (quietly; the log is kept).
# An unchanged tree is not built again: Qt 6.4's metatype extraction under the Makefile
# generator runs on every build and then regenerates and recompiles the QML module, so the
# build is skipped unless a source, script or CMake file is newer than the last good build.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
stamp=build/.last-good-build
if [ -f build/CMakeCache.txt ] && [ -f "$stamp" ] \
   && [ -z "$(find CMakeLists.txt src tools tests bench data scripts -newer "$stamp" -print -quit)" ]; then
  exit 0
fi
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
touch "$stamp.new"
if ! cmake --build build -j"$(nproc)" >build/build.log 2>&1; then
  grep -E "error|Error" -A3 build/build.log | head -60
  echo "build failed; full log in build/build.log"
  exit 1
fi
mv "$stamp.new" "$stamp"
