#!/usr/bin/env bash
# Installs the build into an empty prefix and checks what a desktop finds there: exactly the
# program, one desktop entry, its icon in the hicolor theme, the AppStream metadata, the manual
# page and the licence, each valid for the tools that read it; then starts the installed program
# through its entry, as GLib finds it with the prefix's bin off PATH, on an X server of its own and
# checks that its window's class is the entry's StartupWMClass and that it has an icon.
# Usage: check-install.sh BUILD-FOLDER
set -euo pipefail
build=$1
id=org.bytegarden.Bytegarden

work=$(mktemp -d)
pids=()
launched=
finish() {
    # The program GLib started is no child of this script: it is waited for by its process.
    if [ -n "$launched" ]; then
        kill "$launched" 2>/dev/null || true
        for _ in $(seq 100); do kill -0 "$launched" 2>/dev/null || break; sleep 0.1; done
    fi
    for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
    for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
    rm -rf "$work"
}
trap finish EXIT
fail() {
    echo "FAIL: $*" >&2
    exit 1
}
for tool in desktop-file-validate appstreamcli gio groff man rsvg-convert xmllint Xvfb xprop xwininfo; do
    command -v "$tool" >/dev/null || fail "$tool is not installed (scripts/install-deps installs it)"
done

prefix=$work/prefix
cmake --install "$build" --prefix "$prefix" >/dev/null
share=$prefix/share

# Exactly these files: no second entry, and no cache or association list that would decide for
# the user which program opens folders.
expected="bin/bytegarden
share/applications/$id.desktop
share/doc/bytegarden/LICENSE
share/icons/hicolor/16x16/apps/$id.svg
share/icons/hicolor/24x24/apps/$id.svg
share/icons/hicolor/scalable/apps/$id.svg
share/man/man1/bytegarden.1
share/metainfo/$id.metainfo.xml"
installed=$(cd "$prefix" && find . -type f -printf '%P\n' | LC_ALL=C sort)
[ "$installed" = "$expected" ] || fail "the install holds:
$installed
instead of:
$expected"
program=$prefix/bin/bytegarden
[ -x "$program" ] || fail "$program is not executable"
[ "$(PATH="$prefix/bin:/usr/bin:/bin" command -v bytegarden)" = "$program" ] || fail "bytegarden is not the prefix's command"
licence=$prefix/share/doc/bytegarden/LICENSE
grep -q '^MIT License$' "$licence" && grep -q '^Copyright (c) [0-9]* The Bytegarden authors$' "$licence" ||
    fail "the licence is not the MIT licence of the Bytegarden authors"

entry=$share/applications/$id.desktop
said=$(desktop-file-validate "$entry" 2>&1) || fail "desktop-file-validate refuses the entry: $said"
if [[ $said == *"error:"* || $said == *"warning:"* ]]; then fail "desktop-file-validate warns about the entry: $said"; fi
value() { sed -n "s/^$1=//p" "$entry"; }
[ "$(value Icon)" = "$id" ] || fail "the entry's icon is '$(value Icon)', not $id"
# The program by its full path: GLib hides an entry whose program it cannot find, and the prefix's
# bin need not be on PATH.
[ "$(value Exec)" = "$program %F" ] || fail "the entry runs '$(value Exec)', not $program"
[ -z "$(value TryExec)" ] || [ "$(value TryExec)" = "$program" ] || fail "the entry tries '$(value TryExec)'"

# Staged for a package (DESTDIR), into a prefix whose path the entry must quote: the entry names the
# prefix, not the staging folder.
stage=$work/stage
target="/opt/byte garden"
DESTDIR=$stage cmake --install "$build" --prefix "$target" >/dev/null
staged=$stage$target/share/applications/$id.desktop
[ "$(sed -n 's/^Exec=//p' "$staged")" = "\"$target/bin/bytegarden\" %F" ] ||
    fail "the staged entry runs '$(sed -n 's/^Exec=//p' "$staged")'"
said=$(desktop-file-validate "$staged" 2>&1) && [ -z "$said" ] || fail "desktop-file-validate refuses the staged entry: $said"
[ -x "$stage$target/bin/bytegarden" ] || fail "the staged program is missing"

metainfo=$share/metainfo/$id.metainfo.xml
appstreamcli validate --no-net --pedantic "$metainfo" >"$work/appstream.txt" 2>&1 ||
    fail "appstreamcli refuses the metadata: $(cat "$work/appstream.txt")"
# Pedantic: only the id's upper-case letter, which the id keeps as the session bus name.
remarks=$(grep -E '^[EWIP]: ' "$work/appstream.txt" | grep -v "^P: $id:[0-9]*: cid-contains-uppercase-letter $id\$" || true)
[ -z "$remarks" ] || fail "appstreamcli remarks on the metadata: $remarks"
xmllint --noout --xpath "/component[id='$id'][launchable[@type='desktop-id']='$id.desktop'][provides/binary='bytegarden']" \
    "$metainfo" >/dev/null 2>&1 || fail "the metadata does not name $id, its entry and its program"
version=$(env -i PATH="$prefix/bin:/usr/bin:/bin" ASAN_OPTIONS=detect_leaks=0 bytegarden --version) ||
    fail "bytegarden --version failed"
release=$(xmllint --xpath 'string(/component/releases/release[1]/@version)' "$metainfo")
[ "$version" = "Bytegarden $release" ] || fail "the metadata's last release is $release; the program says '$version'"

# The theme's sizes: drawn for 16 and 24 px, scalable for the rest.
for size in 16 24 32 256; do
    case $size in 16 | 24) icon=$share/icons/hicolor/${size}x$size/apps/$id.svg ;; *) icon=$share/icons/hicolor/scalable/apps/$id.svg ;; esac
    xmllint --noout "$icon" || fail "the icon for $size px is not well-formed XML"
    rsvg-convert -w "$size" -h "$size" "$icon" -o "$work/icon-$size.png" || fail "the icon does not render at $size px"
    [ -s "$work/icon-$size.png" ] || fail "the icon renders to nothing at $size px"
done

page=$share/man/man1/bytegarden.1
warnings=$(groff -man -Tutf8 -ww -z "$page" 2>&1) || fail "groff cannot format the manual page"
[ -z "$warnings" ] || fail "groff warns about the manual page: $warnings"
grep -q "\"Bytegarden ${version#Bytegarden }\"" "$page" || fail "the manual page is not of ${version}"
# As man shows it, by its file and by the command's name in the prefix's manual folder.
for shown in "man -l $page" "man bytegarden"; do
    text=$(env -i PATH=/usr/bin:/bin MANPATH="$share/man" MANWIDTH=80 MAN_DISABLE_SECCOMP=1 LANG=C.UTF-8 $shown 2>&1) ||
        fail "$shown failed: $text"
    grep -q '^ *bytegarden - see what uses disk space and free it safely$' <<<"$text" || fail "$shown does not name bytegarden: $text"
    grep -q '^ *bytegarden \[folder\]$' <<<"$text" || fail "$shown gives no synopsis of bytegarden: $text"
done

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
# Launched through its entry by GLib (gio launch), with the prefix's bin off PATH: GLib finds no
# entry whose program is not found ("Unable to load application information").
env -i PATH=/usr/bin:/bin HOME="$session" LANG=C.UTF-8 DISPLAY="$display" \
    XDG_DATA_HOME="$session/data" XDG_CONFIG_HOME="$session/config" XDG_CACHE_HOME="$session/cache" \
    XDG_RUNTIME_DIR="$session" XDG_DATA_DIRS="$share:/usr/share" DBUS_SESSION_BUS_ADDRESS="unix:path=$session/no-bus" \
    ASAN_OPTIONS=detect_leaks=0 gio launch "$entry" >"$work/application.txt" 2>&1 ||
    fail "GLib cannot launch the entry with $prefix/bin off PATH: $(cat "$work/application.txt")"
# The process running the prefix's program, which only this test installed.
SECONDS=0
until [ -n "$launched" ] || ((SECONDS > 30)); do
    for process in /proc/[0-9]*; do
        [ "$(readlink "$process/exe" 2>/dev/null)" = "$program" ] && launched=${process#/proc/}
    done
    [ -n "$launched" ] || sleep 0.1
done
[ -n "$launched" ] || fail "the entry started no $program: $(cat "$work/application.txt")"
application=$launched
# The window shown, once it has its icon too.
window=
SECONDS=0
while [ -z "$window" ] && ((SECONDS < 90)); do
    kill -0 "$application" 2>/dev/null || fail "bytegarden ended before its window showed: $(cat "$work/application.txt")"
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
# The instance is the command's name, as the toolkit gives it; the class is the application's.
[ "$class" = "WM_CLASS(STRING) = \"bytegarden\", \"$startup\"" ] ||
    fail "the window's class is '$class'; the entry's StartupWMClass is '$startup'"
echo "installed: $(tr '\n' ' ' <<<"$installed")"
echo "window $window: $class"
