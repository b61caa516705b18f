#!/usr/bin/env bash
# Runs the whole test suite of this checkout on another Debian release, in a chroot:
#   scripts/test-on.sh trixie [CTEST-ARGS...]
# The release's minimal system is made once with debootstrap and kept in
# $KESTROVE_CHROOT_DIR/RELEASE (default /var/cache/kestrove/RELEASE); the checkout is copied
# into it (its build directories stay in the chroot between runs), scripts/install-deps.sh
# installs what is missing there, and scripts/test.sh builds and runs ctest, package tests
# included, in a network namespace with an address that is not loopback (scripts/in-netns.sh).
# KESTROVE_SANITIZED_RUN=0 skips the sanitizer run as for scripts/test.sh. Needs root.
set -euo pipefail
cd "$(dirname "$0")/.."
[ $# -ge 1 ] || { echo "usage: $0 RELEASE [CTEST-ARGS...]" >&2; exit 2; }
release=$1
shift
[ "$(id -u)" -eq 0 ] || { echo "$0: debootstrap and chroot need root" >&2; exit 1; }
root=${KESTROVE_CHROOT_DIR:-/var/cache/kestrove}/$release
# The archive this machine's own apt uses (KESTROVE_DEBIAN_MIRROR overrides it).
host_uris() {
  { grep -h '^URIs:' /etc/apt/sources.list.d/*.sources 2>/dev/null | cut -d' ' -f2-
    grep -h '^deb ' /etc/apt/sources.list 2>/dev/null | awk '{print $2}'; } | tr ' ' '\n'
}
mirror=${KESTROVE_DEBIAN_MIRROR:-$(host_uris | grep -v -- '-security' | head -n 1 || true)}
security=$(host_uris | grep -- '-security' | head -n 1 || true)
[ -n "$mirror" ] || { echo "$0: no Debian archive in this machine's apt sources; set KESTROVE_DEBIAN_MIRROR" >&2; exit 1; }

if [ "${1:-}" != --inside ]; then
  command -v debootstrap >/dev/null \
    || DEBIAN_FRONTEND=noninteractive apt-get install -y -qq -o DPkg::Lock::Timeout=600 debootstrap >/dev/null
  if [ ! -e "$root/.kestrove-ready" ]; then
    echo "== debootstrap $release into $root"
    rm -rf "$root"
    mkdir -p "$root"
    debootstrap --variant=minbase "$release" "$root" "$mirror" >"$root.debootstrap.log" 2>&1 \
      || { tail -n 20 "$root.debootstrap.log"; exit 1; }
    cat >"$root/etc/apt/sources.list" <<EOF
deb $mirror $release main
deb $mirror $release-updates main
EOF
    [ -z "$security" ] || echo "deb $security $release-security main" >>"$root/etc/apt/sources.list"
    # No daemon may start inside the chroot while packages install.
    printf '#!/bin/sh\nexit 101\n' >"$root/usr/sbin/policy-rc.d"
    chmod 755 "$root/usr/sbin/policy-rc.d"
    touch "$root/.kestrove-ready"
  fi
  echo "== copying the checkout into $root/src"
  # The build directories made inside the chroot are kept; the host's are never copied.
  mkdir -p "$root/src"
  find "$root/src" -mindepth 1 -maxdepth 1 ! -name 'build*' -exec rm -rf {} +
  tar -c --exclude='./build*' --exclude=./.git . | tar -x -C "$root/src"
  cp /etc/resolv.conf "$root/etc/resolv.conf"
  # Mounts live in a mount namespace of their own, so they end with it whatever happens.
  exec unshare --mount --propagation private -- bash "$0" "$release" --inside "$@"
fi
shift

mount -t proc proc "$root/proc"
mount -t sysfs sysfs "$root/sys"
mount --rbind /dev "$root/dev"
mount -t tmpfs -o mode=755 tmpfs "$root/run"
mount -t tmpfs -o mode=1777 tmpfs "$root/tmp"
in_root=(chroot "$root" env -i PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin
  HOME=/root LANG=C.UTF-8 TERM="${TERM:-dumb}" KESTROVE_SANITIZED_RUN="${KESTROVE_SANITIZED_RUN:-1}")

echo "== installing what is missing in $release"
start=$(date +%s)
"${in_root[@]}" bash /src/scripts/install-deps.sh
echo "   ($(($(date +%s) - start)) s)"
echo "== building and testing on $(. "$root/etc/os-release"; echo "$PRETTY_NAME")"
# The namespace's own network: the suite reaches nothing outside it.
bash scripts/in-netns.sh "${in_root[@]}" KESTROVE_NETNS_ADDRESS=198.18.0.1 \
  bash -c 'cd /src && nice -n 10 bash scripts/test.sh "$@"' test-on "$@"
