#!/usr/bin/env bash
# Builds the Debian package kestrove-viewer_<version>_amd64.deb from a release build of the
# program alone (no tests, tools or benchmarks) and prints its path.
#   scripts/package.sh [BUILD_DIR]     default build-package/
set -euo pipefail
cd "$(dirname "$0")/.."
dir=${1:-build-package}
launcher=()
command -v ccache >/dev/null && launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
# The package is stripped, so the build directory's path in debug info does not matter: a
# build in another checkout may reuse the cache.
export CCACHE_BASEDIR=$PWD CCACHE_NOHASHDIR=1
generator=()
[ -f "$dir/CMakeCache.txt" ] || { command -v ninja >/dev/null && generator=(-G Ninja); }
# The package's files get the modes the install rules give them, whatever the caller's umask.
umask 022
mkdir -p "$dir"
# Compiled and linked as Debian builds its own programs (hardening included).
export DEB_BUILD_MAINT_OPTIONS=hardening=+all
cxxflags="$(dpkg-buildflags --get CPPFLAGS) $(dpkg-buildflags --get CXXFLAGS)"
ldflags=$(dpkg-buildflags --get LDFLAGS)
cmake -S . -B "$dir" "${generator[@]}" -DCMAKE_BUILD_TYPE=Release -DKESTROVE_DEBIAN_PACKAGE=ON \
  -DKESTROVE_BENCH=OFF "${launcher[@]}" -DCMAKE_CXX_FLAGS="$cxxflags" -DCMAKE_EXE_LINKER_FLAGS="$ldflags" >"$dir/configure.log" 2>&1 \
  || { cat "$dir/configure.log"; exit 1; }
if ! cmake --build "$dir" --target kestrove-viewer -j"$(nproc)" >"$dir/build.log" 2>&1; then
  grep -E "error|Error" -A3 "$dir/build.log" | head -60
  echo "build failed; full log in $dir/build.log"
  exit 1
fi
# CPack packs whatever its staging directory holds, even after a failed install step.
rm -rf "$dir"/kestrove-viewer_*.deb "$dir/_CPack_Packages"
(cd "$dir" && cpack -G DEB >cpack.log 2>&1) || { cat "$dir/cpack.log"; exit 1; }
realpath "$dir"/kestrove-viewer_*_amd64.deb
