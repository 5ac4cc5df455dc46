#!/usr/bin/env bash
# Installs the build into an empty prefix and checks what a desktop finds there: exactly the
# program, one desktop entry, its icon in the hicolor theme, the AppStream metadata and the manual
# page, each valid for the tools that read it; then starts the installed program on an X server of
# its own and checks that its window's class is the entry's StartupWMClass and that it has an icon.
# Usage: check-install.sh BUILD-FOLDER
set -euo pipefail
build=$1
id=org.bytegarden.Bytegarden

work=$(mktemp -d)
pids=()
finish() {
    for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
    for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
    rm -rf "$work"
}
trap finish EXIT
fail() {
    echo "FAIL: $*" >&2
    exit 1
}
for tool in desktop-file-validate appstreamcli groff rsvg-convert xmllint Xvfb xprop xwininfo; do
    command -v "$tool" >/dev/null || fail "$tool is not installed (scripts/install-deps installs it)"
done

prefix=$work/prefix
cmake --install "$build" --prefix "$prefix" >/dev/null
share=$prefix/share

# Exactly these files: no second entry, and no cache or association list that would decide for
# the user which program opens folders.
expected="bin/Bytegarden
share/applications/$id.desktop
share/icons/hicolor/scalable/apps/$id.svg
share/man/man1/Bytegarden.1
share/metainfo/$id.metainfo.xml"
installed=$(cd "$prefix" && find . -type f -printf '%P\n' | LC_ALL=C sort)
[ "$installed" = "$expected" ] || fail "the install holds:
$installed
instead of:
$expected"

entry=$share/applications/$id.desktop
said=$(desktop-file-validate "$entry" 2>&1) || fail "desktop-file-validate refuses the entry: $said"
if [[ $said == *"error:"* || $said == *"warning:"* ]]; then fail "desktop-file-validate warns about the entry: $said"; fi
value() { sed -n "s/^$1=//p" "$entry"; }
[ "$(value Icon)" = "$id" ] || fail "the entry's icon is '$(value Icon)', not $id"
[ "$(value Exec)" = "Bytegarden %F" ] || fail "the entry runs '$(value Exec)'"

metainfo=$share/metainfo/$id.metainfo.xml
appstreamcli validate --no-net "$metainfo" >"$work/appstream.txt" 2>&1 ||
    fail "appstreamcli refuses the metadata: $(cat "$work/appstream.txt")"
xmllint --noout --xpath "/component[id='$id'][launchable[@type='desktop-id']='$id.desktop'][provides/binary='Bytegarden']" \
    "$metainfo" >/dev/null 2>&1 || fail "the metadata does not name $id, its entry and its program"
version=$(env -i PATH=/usr/bin:/bin ASAN_OPTIONS=detect_leaks=0 "$prefix/bin/Bytegarden" --version) ||
    fail "Bytegarden --version failed"
release=$(xmllint --xpath 'string(/component/releases/release[1]/@version)' "$metainfo")
[ "$version" = "Bytegarden $release" ] || fail "the metadata's last release is $release; the program says '$version'"

icon=$share/icons/hicolor/scalable/apps/$id.svg
xmllint --noout "$icon" || fail "the icon is not well-formed XML"
for size in 16 256; do
    rsvg-convert -w "$size" -h "$size" "$icon" -o "$work/icon-$size.png" || fail "the icon does not render at $size px"
    [ -s "$work/icon-$size.png" ] || fail "the icon renders to nothing at $size px"
done

page=$share/man/man1/Bytegarden.1
warnings=$(groff -man -Tutf8 -ww -z "$page" 2>&1) || fail "groff cannot format the manual page"
[ -z "$warnings" ] || fail "groff warns about the manual page: $warnings"
grep -q "\"Bytegarden ${version#Bytegarden }\"" "$page" || fail "the manual page is not of ${version}"

# The installed program on an X server of its own, in a session of its own: nothing of the user's is read.
session=$work/session
mkdir -p "$session"/{data,config,cache} && chmod 700 "$session"
# Without -noreset the server starts over whenever its last client leaves, as each look below
# does, and a program connecting meanwhile is refused.
Xvfb -displayfd 3 -noreset -nolisten tcp -screen 0 1280x800x24 3>"$work/display" 2>/dev/null &
pids+=($!)
SECONDS=0
until [ -s "$work/display" ] || ((SECONDS > 30)); do sleep 0.1; done
[ -s "$work/display" ] || fail "Xvfb did not start"
display=:$(head -n1 "$work/display")
env -i PATH="$prefix/bin:/usr/bin:/bin" HOME="$session" LANG=C.UTF-8 DISPLAY="$display" \
    XDG_DATA_HOME="$session/data" XDG_CONFIG_HOME="$session/config" XDG_CACHE_HOME="$session/cache" \
    XDG_RUNTIME_DIR="$session" XDG_DATA_DIRS="$share:/usr/share" DBUS_SESSION_BUS_ADDRESS="unix:path=$session/no-bus" \
    ASAN_OPTIONS=detect_leaks=0 Bytegarden >"$work/application.txt" 2>&1 &
application=$!
pids+=("$application")
# The window shown, once it has its icon too.
window=
SECONDS=0
while [ -z "$window" ] && ((SECONDS < 90)); do
    kill -0 "$application" 2>/dev/null || fail "Bytegarden ended before its window showed: $(cat "$work/application.txt")"
    for candidate in $(xwininfo -display "$display" -root -children 2>/dev/null | sed -n 's/^ *\(0x[0-9a-f]*\) .*/\1/p'); do
        # Read whole before matching: a pipe into grep -q would end xprop early, and pipefail fail it.
        state=$(xwininfo -display "$display" -id "$candidate" 2>/dev/null || true)
        icons=$(xprop -display "$display" -id "$candidate" _NET_WM_ICON 2>/dev/null || true)
        if [[ $state == *"Map State: IsViewable"* && $icons == *"Icon ("* ]]; then window=$candidate; fi
    done
    [ -n "$window" ] || sleep 0.2
done
[ -n "$window" ] || fail "no window with an icon showed within 90 s: $(cat "$work/application.txt")"
class=$(xprop -display "$display" -id "$window" WM_CLASS)
startup=$(value StartupWMClass)
[ "$class" = "WM_CLASS(STRING) = \"$startup\", \"$startup\"" ] ||
    fail "the window's class is '$class'; the entry's StartupWMClass is '$startup'"
echo "installed: $(tr '\n' ' ' <<<"$installed")"
echo "window $window: $class"
