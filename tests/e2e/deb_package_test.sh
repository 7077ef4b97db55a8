#!/usr/bin/env bash
# The Debian package, unpacked into a private root: it holds the program, its modules, desktop
# entries and icons where they belong; the packaged shell module carries "DEB"; the unpacked
# program shows the demo, and the scheme handler entry it writes for the user is the package's own
# (apart from the private root in front of the program's path).
source "$(dirname "$0")/lib.sh"
DEB=${1:?the .deb}
ID=com.vorla.desktop
ROOT="$WORK/root"
dpkg-deb -x "$DEB" "$ROOT"
LIB="$ROOT/usr/lib/$(dpkg-architecture -qDEB_HOST_MULTIARCH)/vorla-desktop"

for f in usr/bin/vorla-desktop "${LIB#"$ROOT/"}"/{vorla-desktop,libvorla-desktop-shell.so,libvorla-host-gtk.so} \
  "${LIB#"$ROOT/"}"/webkit-extensions/libvorla-webext.so usr/share/applications/{$ID.desktop,$ID-vorla.desktop} \
  usr/share/icons/hicolor/{32x32,128x128,256x256}/apps/$ID.png usr/share/doc/vorla-desktop/{copyright,changelog.gz} \
  usr/share/man/man1/vorla-desktop.1.gz; do
  [ -e "$ROOT/$f" ] || fail "missing $f: $(cd "$ROOT" && find . | sort)"
done
[ "$(readlink -f "$ROOT/usr/bin/vorla-desktop")" = "$LIB/vorla-desktop" ] || fail "/usr/bin/vorla-desktop does not lead to the program"
for size in 32 128 256; do
  file "$ROOT/usr/share/icons/hicolor/${size}x$size/apps/$ID.png" | grep -q "PNG image data, $size x $size, 8-bit/color RGBA" ||
    fail "icon $size: $(file "$ROOT/usr/share/icons/hicolor/${size}x$size/apps/$ID.png")"
done
markers=$(cat "$LIB"/vorla-desktop "$LIB"/*.so "$LIB"/webkit-extensions/*.so | grep -ao 'VORLA_BUNDLE_KIND_MARKER[A-Z]\{3\}' || true)
[ "$markers" = VORLA_BUNDLE_KIND_MARKERDEB ] || fail "markers in the package: $markers"
depends=$(dpkg-deb -f "$DEB" Depends)
for dependency in libwebkit2gtk-4.1-0 glib-networking; do
  grep -q "$dependency" <<<"$depends" || fail "dependencies: $depends"
done

start_demo
VORLA_DESKTOP_URL="$DEMO_URL/" "$ROOT/usr/bin/vorla-desktop" 2> "$WORK/shell.err" &
shell=$!
PIDS+=($shell)
wait_for "curl -fs '$DEMO_URL/__reports' | grep -q '\"load\"'" 60 || fail "the desktop page never loaded: $(cat "$WORK/shell.err")"
[ "$(window_count Vorla)" = 1 ] || fail "expected one window titled Vorla"
user_entry="$XDG_DATA_HOME/applications/$ID-vorla.desktop"
wait_for "[ -s '$user_entry' ]" 20 || fail "the program registered no scheme handler"
sed "s|\"$ROOT/|\"/|" "$user_entry" | cmp - "$ROOT/usr/share/applications/$ID-vorla.desktop" ||
  fail "the registered entry differs from the package's: $(cat "$user_entry")"
close_windows Vorla
wait_for "! kill -0 $shell 2>/dev/null" 20 || fail "the process did not end after its last window closed"
status=0
wait "$shell" || status=$?
[ "$status" = 0 ] || fail "exit status $status: $(cat "$WORK/shell.err")"
echo PASS
