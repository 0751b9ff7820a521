#!/usr/bin/env bash
# The install step as a user runs it (stripped): into a prefix of their own (with a blank in its
# path), a desktop entry that the distribution's validator accepts and the application menu can
# start, the icon the entry names, and a clean removal by the install manifest. Runs inside a
# private display and session bus:
#   xvfb-run -a dbus-run-session -- install_test.sh <build-dir>
set -euo pipefail
build=$1
work=$(mktemp -d)
pid=
cleanup() {
    [[ -n "$pid" ]] && kill "$pid" 2>/dev/null || true
    rm -rf "$work"
}
trap cleanup EXIT
fail() { echo "install test: $*" >&2; exit 1; }

prefix="$work/user prefix"
export HOME="$work/home"
mkdir -p "$HOME"
cmake --install "$build" --prefix "$prefix" --strip >"$work/install.log"
cp "$build/install_manifest.txt" "$work/manifest"
file "$prefix/bin/orvel-launcher" | grep -q ', stripped' || fail "the installed program is not stripped"

entry="$prefix/share/applications/orvel-launcher.desktop"
[[ -f "$entry" ]] || fail "no desktop entry"
# The distribution's own validator: an error or a warning is a fault of the entry.
report=$(desktop-file-validate "$entry" 2>&1) || fail "desktop-file-validate: $report"
[[ -z "$report" ]] || fail "desktop-file-validate: $report"
grep -qx 'Type=Application' "$entry" || fail "entry is not an application"
grep -q '^Categories=Development;' "$entry" || fail "entry is not in the development category"
grep -qx 'StartupWMClass=orvel-launcher' "$entry" || fail "entry has no StartupWMClass"
[[ "$(sed -n 's/^TryExec=//p' "$entry")" == "$prefix/bin/orvel-launcher" ]] || fail "TryExec"

# The icon the entry names, in the theme sizes, each a PNG of the size its folder says.
icon=$(sed -n 's/^Icon=//p' "$entry")
for size in 32 128 256 512; do
    png="$prefix/share/icons/hicolor/${size}x${size}/apps/$icon.png"
    [[ -f "$png" ]] || fail "no ${size}px icon"
    file "$png" | grep -q "PNG image data, $size x $size" || fail "$png is not ${size}x${size}"
done

# The Exec line as a desktop runs it: split by the entry's quoting, field codes dropped, started
# from the home folder with the prefix's data in XDG_DATA_DIRS.
mapfile -d '' argv < <(python3 -c '
import shlex, sys
args = [a for a in shlex.split(sys.argv[1]) if a not in ("%f", "%F", "%u", "%U", "%i", "%c", "%k")]
sys.stdout.write("\0".join(args) + "\0")
' "$(sed -n 's/^Exec=//p' "$entry")")
[[ "${argv[0]}" == "$prefix/bin/orvel-launcher" ]] || fail "Exec names ${argv[0]}"
(cd "$HOME" && XDG_DATA_DIRS="$prefix/share:/usr/share" WEBKIT_DISABLE_COMPOSITING_MODE=1 \
    setsid "${argv[@]}" >"$work/program.log" 2>&1) &
pid=$!

# The desktop matches the program's windows to the entry by StartupWMClass.
# The popover is shown by itself shortly after start; it must carry the program's icon.
shown=
for _ in $(seq 1 300); do
    for window in $(xdotool search --onlyvisible --classname '^orvel-launcher$' 2>/dev/null); do
        if xprop -id "$window" _NET_WM_ICON 2>/dev/null | grep -q 'Icon (32 x 32)'; then
            shown=$window
        fi
    done
    [[ -n "$shown" ]] && break
    kill -0 "$pid" 2>/dev/null || { cat "$work/program.log" >&2; fail "the program ended"; }
    sleep 0.1
done
[[ -n "$shown" ]] || { cat "$work/program.log" >&2; fail "no window of class orvel-launcher with the icon"; }
kill "$pid"
wait "$pid" 2>/dev/null || true
pid=

# Uninstall: delete what the manifest lists; nothing but (now empty) folders may remain.
while IFS= read -r path || [[ -n "$path" ]]; do  # the manifest has no final newline
    [[ -n "$path" ]] && rm -f -- "$path"
done <"$work/manifest"
left=$(find "$prefix" ! -type d)
[[ -z "$left" ]] || fail "left after removal: $left"
find "$prefix" -depth -type d -empty -delete
[[ ! -e "$prefix" ]] || fail "folders left after removal"
echo "install test: ok"
