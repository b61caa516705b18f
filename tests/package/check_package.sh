#!/usr/bin/env bash
# Usage: check_package.sh SOURCE_DIR PACKAGE_BUILD_DIR
# Builds the Debian package and checks it as Debian's tools, apt, man and a software centre
# see it, and that what the program loads at run time is among its dependencies.
set -euo pipefail
src=$1
dir=$2
fail() { echo "FAIL: $*"; exit 1; }
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

deb=$(bash "$src/scripts/package.sh" "$dir" | tail -n 1)
version=$(sed -n 's/^project(KestroveViewer VERSION \([0-9.]*\).*/\1/p' "$src/CMakeLists.txt")
[ -n "$version" ] || fail "no version in CMakeLists.txt"
[ "$(basename "$deb")" = "kestrove-viewer_${version}_amd64.deb" ] || fail "package file $deb"
[ "$(dpkg-deb -f "$deb" Version)" = "$version" ] || fail "Version: $(dpkg-deb -f "$deb" Version)"
dpkg-deb -x "$deb" "$tmp/root"
root=$tmp/root

# Exactly the program's files, owned by root, 0755 for the program and directories, 0644 else.
files=$(dpkg-deb -c "$deb" | awk '$1 !~ /^d/ {print $1, $2, $6}')
expected="-rwxr-xr-x root/root ./usr/bin/kestrove-viewer
-rw-r--r-- root/root ./usr/share/applications/kestrove-viewer.desktop
-rw-r--r-- root/root ./usr/share/doc/kestrove-viewer/changelog.gz
-rw-r--r-- root/root ./usr/share/doc/kestrove-viewer/copyright
-rw-r--r-- root/root ./usr/share/icons/hicolor/scalable/apps/kestrove-viewer.svg
-rw-r--r-- root/root ./usr/share/man/man1/kestrove-viewer.1.gz
-rw-r--r-- root/root ./usr/share/metainfo/com.kestrove.Viewer.metainfo.xml"
[ "$files" = "$expected" ] || fail "contents:
$files"
baddirs=$(dpkg-deb -c "$deb" | awk '$1 ~ /^d/ && ($1 != "drwxr-xr-x" || $2 != "root/root")')
[ -z "$baddirs" ] || fail "directories: $baddirs"

# lintian: no error, and no warning but those kept here with their reason (none so far).
kept_warnings=()
lintian "$deb" >"$tmp/lintian" 2>/dev/null || true
while read -r line; do
  case "$line" in
    E:*) fail "lintian: $line" ;;
    W:*)
      tag=$(awk '{print $3}' <<<"$line")
      printf '%s\n' "${kept_warnings[@]}" | grep -qx "$tag" || fail "lintian: $line" ;;
  esac
done <"$tmp/lintian"

desktop=$root/usr/share/applications/kestrove-viewer.desktop
metainfo=$root/usr/share/metainfo/com.kestrove.Viewer.metainfo.xml
desktop-file-validate "$desktop" || fail "desktop-file-validate"
appstreamcli validate --no-net "$metainfo" >"$tmp/as" 2>&1 || { cat "$tmp/as"; fail "appstreamcli validate"; }
# One version everywhere: the program, the package, the metainfo and the manual page.
[ "$("$root/usr/bin/kestrove-viewer" --version)" = "kestrove-viewer $version" ] || fail "--version"
/usr/bin/python3 - "$metainfo" "$version" "$root" <<'PY' || fail "metainfo"
import os, sys, xml.etree.ElementTree as ET
doc, version, root = ET.parse(sys.argv[1]).getroot(), sys.argv[2], sys.argv[3]
assert doc.findtext("id") + ".metainfo.xml" == os.path.basename(sys.argv[1]), "id and file name differ"
release = doc.find("releases/release")
assert release.get("version") == version, "release version " + release.get("version")
assert release.get("date"), "release without a date"
launchable = doc.findtext("launchable[@type='desktop-id']")
assert os.path.isfile(f"{root}/usr/share/applications/{launchable}"), "launchable " + launchable
binary = doc.findtext("provides/binary")
assert os.access(f"{root}/usr/bin/{binary}", os.X_OK), "binary " + binary
assert doc.findtext("project_license") and doc.find("content_rating") is not None
PY

# The manual page renders without a warning and says what the program offers: its options and
# every shortcut of a session.
page=$root/usr/share/man/man1/kestrove-viewer.1.gz
warnings=$(MANWIDTH=80 man --warnings -l "$page" 2>&1 >"$tmp/man.txt") || fail "man: $warnings"
[ -z "$warnings" ] || fail "man warnings: $warnings"
zcat "$page" | head -n 1 | grep -q "kestrove-viewer $version" || fail "manual page version"
for section in NAME SYNOPSIS DESCRIPTION OPTIONS ENVIRONMENT "EXIT STATUS" FILES; do
  grep -qx "$section" "$tmp/man.txt" || fail "manual page without $section"
done
options=$("$root/usr/bin/kestrove-viewer" --help | grep -oE '^ +(-[a-z], )?--[a-z-]+' | grep -oE -- '--?[a-z-]+')
shortcuts=$(sed -n 's/^ *sequence: "\([^"]*\)".*/\1/p' "$src"/src/gui/qml/*.qml)
[ -n "$options" ] && [ -n "$shortcuts" ] || fail "no options or shortcuts found to look for"
for word in $options $shortcuts QT_LOGGING_RULES; do
  grep -qF -- "$word" "$tmp/man.txt" || fail "the manual page does not mention $word"
done

# A machine with nothing installed yet gets every dependency from the Debian archive: apt
# simulates the installation against an empty package database.
: >"$tmp/status"
apt-get install --simulate -o Dir::State::status="$tmp/status" -o Debug::NoLocking=1 "$deb" >"$tmp/apt" 2>&1 \
  || { cat "$tmp/apt"; fail "apt-get install --simulate"; }
grep -q '^Inst kestrove-viewer ' "$tmp/apt" || { cat "$tmp/apt"; fail "apt would not install the package"; }
if grep '^Inst ' "$tmp/apt" | grep -v '^Inst kestrove-viewer ' | grep -v ' Debian[:-]'; then
  fail "dependencies from outside Debian's archive"
fi

# What no link reveals: each QML module imported and each GStreamer element the code names
# comes from a package in Depends.
depends=$(dpkg-deb -f "$deb" Depends | tr ',' '\n' | sed 's/^ *//; s/[ (|].*//')
needs() { # WHAT FILE
  local pkg
  pkg=$(dpkg -S "$2" 2>/dev/null | head -n 1 | cut -d: -f1) || true
  [ -n "$pkg" ] || fail "$1: no package holds $2"
  grep -qx "$pkg" <<<"$depends" || fail "$1 comes from $pkg, which is not in Depends"
}
qml=$(qtpaths6 --query QT_INSTALL_QML)
for module in $(sed -n 's/^import \([A-Za-z.]*\).*/\1/p' "$src"/src/gui/qml/*.qml | sort -u | grep -vx Kestrove); do
  needs "QML module $module" "$qml/${module//.//}/qmldir"
done
needs "the SVG icon engine" "$(qtpaths6 --query QT_INSTALL_PLUGINS)/iconengines/libqsvgicon.so"
gst-inspect-1.0 2>/dev/null | sed -n 's/^\([^:]*\): *\([^:]*\): .*/\2 \1/p' | sort -u >"$tmp/elements"
count=0
for element in $(grep -ohE '"[a-z0-9_]+"' "$src"/src/streaming/*/*.cpp | tr -d '"' | sort -u); do
  plugin=$(awk -v e="$element" '$1 == e {print $2; exit}' "$tmp/elements")
  [ -n "$plugin" ] || continue
  file=$(gst-inspect-1.0 "$plugin" 2>/dev/null | sed -n 's/^ *Filename *//p')
  needs "GStreamer element $element" "$(realpath "$file")"
  count=$((count + 1))
done
[ "$count" -gt 10 ] || fail "only $count GStreamer elements found in the sources"
echo "package checked: $deb"
