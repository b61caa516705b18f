#!/usr/bin/env bash
# Usage: check_install.sh BUILD_DIR
set -euo pipefail
build=$1
prefix=$(mktemp -d)
trap 'rm -rf "$prefix"' EXIT
fail() { echo "FAIL: $*"; exit 1; }

cmake --install "$build" --prefix "$prefix" >/dev/null

desktop=$prefix/share/applications/kestrove-viewer.desktop
icon=$prefix/share/icons/hicolor/scalable/apps/kestrove-viewer.svg
[ -x "$prefix/bin/kestrove-viewer" ] || fail "no program in bin"
[ -f "$desktop" ] || fail "no desktop file"
[ -f "$icon" ] || fail "no icon"

# Exactly these: no test, benchmark or dev tool is installed.
installed=$(cd "$prefix" && find . -type f | sort | tr '\n' ' ')
[ "$installed" = "./bin/kestrove-viewer ./share/applications/kestrove-viewer.desktop ./share/icons/hicolor/scalable/apps/kestrove-viewer.svg ./share/man/man1/kestrove-viewer.1.gz ./share/metainfo/com.kestrove.Viewer.metainfo.xml " ] \
  || fail "installed: $installed"

desktop-file-validate "$desktop" || fail "desktop-file-validate"
grep -qx 'Type=Application' "$desktop" || fail "not an application"
grep -q '^NoDisplay=true' "$desktop" && fail "hidden from menus"
exec=$(sed -n 's/^Exec=\([^ ]*\).*/\1/p' "$desktop")
PATH="$prefix/bin:$PATH" command -v "$exec" >/dev/null || fail "Exec=$exec is not the installed program"
[ "$(sed -n 's/^Icon=//p' "$desktop")" = kestrove-viewer ] || fail "Icon= does not name the installed icon"
/usr/bin/python3 -c 'import sys, xml.dom.minidom as m; assert m.parse(sys.argv[1]).documentElement.tagName == "svg"' "$icon" \
  || fail "the icon is not an SVG document"

[ "$("$prefix/bin/kestrove-viewer" --version)" = "kestrove-viewer 0.4" ] || fail "--version"
echo "installed and valid: $installed"
