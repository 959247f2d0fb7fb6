#!/usr/bin/env bash
# Takes a picture of the Windows launcher window at work, for the README:
#
#   bash scripts/screenshot-windows.sh [OUTPUT.png]   (default docs/screenshot-windows.png)
#
# Builds what is missing (scripts/build-windows.sh for the Windows programs,
# the Linux reference server in build/), then starts Xvfb on a free display,
# a throw-away wine prefix, a reference server on a free port of 127.0.0.1
# that publishes the Windows demo browser padded to 96 MiB (so that the
# download lasts a few seconds), and corvaneboot.exe under wine with that
# server on its command line. While the window downloads it is captured
# with its frame (drawn by wine) using ImageMagick's import; the picture
# from the middle of the download is saved.
#
# CORVANE_SHOT=failure takes the window after a failure instead: the
# parameter string names a port where nothing listens, so the red message
# and the cause stay on the window.
#
# CORVANE_SHOT_SCALE=150 shows the window at 150 % (any percentage; 100 by
# default): the prefix's LogPixels becomes 96 x scale / 100 DPI, and the
# window, aware of the DPI, lays itself out for it.
#
# Everything started here is stopped at the end.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
output=${1:-$root/docs/screenshot-windows.png}
# shellcheck source=windows-window-lib.sh
. "$root/scripts/windows-window-lib.sh"
# shellcheck source=server-lib.sh
. "$root/scripts/server-lib.sh"
# shellcheck source=screenshot-lib.sh
. "$root/scripts/screenshot-lib.sh"

if [ -x build-windows/bin/corvaneboot.exe ] && [ -x build-windows/bin/nimbara-demo.exe ]; then
  cmake --build build-windows --target corvaneboot nimbara-demo >/dev/null
else
  bash scripts/build-windows.sh
fi
if [ -d build ]; then
  cmake --build build --target corvane-server >/dev/null
else
  bash scripts/build.sh
fi
bin=$root/build-windows/bin

wine=$(command -v wine64 || echo /usr/lib/wine/wine64)
work=$(mktemp -d "${TMPDIR:-/tmp}/corvane-shot-XXXXXX")
export WINEPREFIX=$work/wineprefix WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  "${wine%64}server64" -k 2>/dev/null || wineserver -k 2>/dev/null || true
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
  [ -n "$window_xvfb_pid" ] && { kill "$window_xvfb_pid" 2>/dev/null || true; wait "$window_xvfb_pid" 2>/dev/null || true; }
  rm -rf "$work"
}
trap cleanup EXIT

window_xvfb_start "$work/xvfb.log"
"$wine" wineboot -i >/dev/null 2>&1
scale=${CORVANE_SHOT_SCALE:-100}
"$wine" reg add 'HKCU\Control Panel\Desktop' /v LogPixels /t REG_DWORD \
  /d $((96 * scale / 100)) /f >/dev/null 2>&1
window_prefix_prepare "$wine"

shot=${CORVANE_SHOT:-download}
mkdir -p "$work/server/_WEBPATH/CorvanePage"
{ cat "$bin/nimbara-demo.exe"; head -c $((96 << 20)) /dev/urandom; } \
  >"$work/server/_WEBPATH/CorvanePage/Nimbara.exe"
server_start "$root/build/bin/corvane-server" "$work/server" "$work/server.log" --quiet
pids+=("$server_pid")
port=$server_port
[ -n "$port" ] || { echo "screenshot: corvane-server did not start" >&2; cat "$work/server.log" >&2; exit 1; }
if [ "$shot" = failure ]; then
  # A port on which a connection is refused right now.
  refused=$(refused_port)
  [ -z "$refused" ] || port=$refused
fi

(cd "$bin" && exec "$wine" corvaneboot.exe "127.0.0.1\$$port\$*DIR*C:\\corvane-shot\$1\$DEMO01\$demo\$demo\$") \
  >"$work/launcher.out" 2>&1 &
launcher=$!
pids+=("$launcher")

# The launcher's log, in the prefix user's cache folder.
launcher_log() { find "$WINEPREFIX/drive_c/users" -path '*/CorvaneBoot/launcher.log' 2>/dev/null | head -n 1; }
if [ "$shot" = failure ]; then
  shot_after_failure launcher_log 300 window_find "$output" "$work/launcher.out"
  exit 0
fi
shot_during_download window_find "$launcher" 300 "$work" "$output" "$work/launcher.out"
