#!/usr/bin/env bash
# Takes a picture of the launcher window at work, for the README:
#
#   bash scripts/screenshot.sh [OUTPUT.png]      (default docs/screenshot.png)
#
# Starts Xvfb on a free display, a reference server on a free port of
# 127.0.0.1 that publishes the demo browser padded to 96 MiB (so that the
# download lasts a few seconds), and the launcher window with that server on
# its command line. While the window downloads, the window alone is captured
# with ImageMagick's import; the pictures taken while the window was
# still up are kept, and the one from the middle of the download is saved. Everything started here is stopped at the end.
#
# CORVANE_SHOT=failure takes the window after a failure instead: the server
# publishes a browser that cannot start, below a long folder name, so the
# status label shows a failure text wider than itself (elided, whole text in
# its tooltip); the picture is taken once the launcher has logged the failure.
#
# CORVANE_BUILD_DIR=DIR: the build folder (default build/); the programs the
# picture needs are built there first.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
output=${1:-$root/docs/screenshot.png}
# shellcheck source=server-lib.sh
. "$root/scripts/server-lib.sh"
# shellcheck source=screenshot-lib.sh
. "$root/scripts/screenshot-lib.sh"
build=$(cd "${CORVANE_BUILD_DIR:-build}" 2>/dev/null && pwd) || {
  echo "screenshot: no build folder; run scripts/build.sh first" >&2
  exit 1
}
cmake --build "$build" --target corvaneboot corvane-server nimbara-demo >/dev/null
bin=$build/bin
work=$(mktemp -d)

pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT

# A free display number: no lock file and no socket.
display=
for n in $(seq 90 140); do
  if [ ! -e "/tmp/.X$n-lock" ] && [ ! -e "/tmp/.X11-unix/X$n" ]; then display=:$n; break; fi
done
[ -n "$display" ] || { echo "screenshot: no free display number" >&2; exit 1; }
Xvfb "$display" -screen 0 800x600x24 -nolisten tcp >"$work/xvfb.log" 2>&1 &
pids+=($!)
for _ in $(seq 50); do xwininfo -display "$display" -root >/dev/null 2>&1 && break; sleep 0.1; done
export DISPLAY=$display

mkdir -p "$work/server/_WEBPATH/CorvanePage"
browser=$work/server/_WEBPATH/CorvanePage/Nimbara.exe
shot=${CORVANE_SHOT:-download}
base=$work/home
if [ "$shot" = failure ]; then
  printf '\177ELF broken' >"$browser"
  base=$work/home/a-folder-with-a-rather-long-name-for-the-launcher
else
  cp "$bin/nimbara-demo" "$browser"
  head -c $((96 << 20)) /dev/urandom >>"$browser"
fi
# The launcher's log goes to the work folder, not the user's cache.
export XDG_CACHE_HOME=$work/cache
server_start "$bin/corvane-server" "$work/server" "$work/server.log" --quiet
pids+=("$server_pid")
port=$server_port
[ -n "$port" ] || { echo "screenshot: corvane-server did not start" >&2; cat "$work/server.log" >&2; exit 1; }

# The demo browser that the launcher starts at the end closes at once.
export CORVANE_DEMO_SECONDS=1
"$bin/corvaneboot" "127.0.0.1\$$port\$*DIR*$base\$1\$DEMO01\$demo\$demo\$" \
  >"$work/launcher.log" 2>&1 &
launcher=$!
pids+=("$launcher")

# The launcher's window is the one of its client size.
window_id() {
  xwininfo -root -tree 2>/dev/null | awk '/450x177\+/ { print $1; exit }'
}
# The launcher's log, once it is written.
launcher_log() { echo "$work/cache/CorvaneBoot/launcher.log"; }
if [ "$shot" = failure ]; then
  shot_after_failure launcher_log 100 window_id "$output" "$work/launcher.log"
  exit 0
fi
# The picture from the middle of the download.
shot_during_download window_id "$launcher" 200 "$work" "$output" "$work/launcher.log"
