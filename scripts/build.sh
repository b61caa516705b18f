#!/usr/bin/env bash
# Installs what is missing and builds everything into build/ (quietly; the log is kept).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
if ! cmake --build build -j"$(nproc)" >build/build.log 2>&1; then
  grep -E "error|Error" -A3 build/build.log | head -60
  echo "build failed; full log in build/build.log"
  exit 1
fi
