#!/usr/bin/env bash
# Installs the Debian packages needed to build, run and test the viewer.
# Idempotent and quiet when everything is already there.
set -euo pipefail

PKGS=(
  g++ cmake make pkg-config git openssl ca-certificates ccache
  qt6-base-dev qt6-base-dev-tools qt6-declarative-dev qt6-declarative-dev-tools
  qt6-websockets-dev qt6-httpserver-dev qt6-multimedia-dev qt6-tools-dev
  qcoro-qt6-dev nlohmann-json3-dev
  qml6-module-qtquick qml6-module-qtquick-controls qml6-module-qtquick-templates
  qml6-module-qtquick-layouts qml6-module-qtquick-window qml6-module-qtqml-workerscript
  qml6-module-qtmultimedia qml6-module-qtqml qml6-module-qtqml-models
  qt6-qpa-plugins fonts-roboto libgl1-mesa-dri
  libgstreamer1.0-dev libgstreamer-plugins-base1.0-dev libgstreamer-plugins-bad1.0-dev
  gstreamer1.0-plugins-base gstreamer1.0-plugins-good gstreamer1.0-plugins-bad
  gstreamer1.0-plugins-ugly gstreamer1.0-nice gstreamer1.0-libav gstreamer1.0-tools
  libnice-dev libyuv-dev
  libx11-dev libxtst-dev libxi-dev libxkbcommon-dev
  xvfb xauth xdotool x11-utils imagemagick
  at-spi2-core python3-pyatspi dbus dbus-x11
  python3-aiortc coturn valgrind chromium libnss3-tools
  clang libc6-dbg desktop-file-utils openbox
  # llvm-symbolizer: the sanitizer run's leak suppressions match function names, which only a
  # symbolized stack has.
  llvm
  qt6-wayland qt6-wayland-dev qt6-wayland-dev-tools qt6-base-private-dev wayland-protocols libwayland-dev
  sway wtype grim xwayland x11-xserver-utils wl-clipboard
  lintian man-db dpkg-dev fakeroot appstream ninja-build iproute2
)

# Names that differ between the supported releases: clang's runtime follows the default clang,
# and from Debian 13 the SVG icon engine (the window icon) is a package of its own.
. /etc/os-release
case "${VERSION_CODENAME:-}" in
  bookworm) PKGS+=(libclang-rt-14-dev libqt6svg6) ;;
  trixie) PKGS+=(libclang-rt-19-dev libqt6svg6 qt6-svg-plugins) ;;
  *) echo "$0: Debian 12 (bookworm) and 13 (trixie) are supported, not '${VERSION_CODENAME:-unknown}'" >&2; exit 1 ;;
esac

missing=()
for p in "${PKGS[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "ok installed"; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -gt 0 ]; then
  echo "installing: ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  SUDO=""
  [ "$(id -u)" -eq 0 ] || SUDO=sudo
  $SUDO apt-get update -qq
  $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi
