#!/usr/bin/env bash
# Captures the terminal front end's progress line as text, for docs/ui.md:
#
#   bash scripts/progress_capture.sh [COLUMNS]      (default 100)
#
# Starts a reference server on a free port of 127.0.0.1 that publishes the
# demo browser padded to 192 MiB, runs corvaneboot-cli --no-start in a
# detached tmux window COLUMNS wide, and prints two captures of the pane:
# one from the middle of the download and the last one. Everything started
# here is stopped at the end.
#
# CORVANE_BUILD_DIR=DIR: the build folder (default build/).
set -euo pipefail
cd "$(dirname "$0")/.."
# shellcheck source=server-lib.sh
. scripts/server-lib.sh
columns=${1:-100}
build=$(cd "${CORVANE_BUILD_DIR:-build}" 2>/dev/null && pwd) || {
  echo "progress_capture: no build folder; run scripts/build.sh first" >&2
  exit 1
}
cmake --build "$build" --target corvaneboot-cli corvane-server nimbara-demo >/dev/null
bin=$build/bin
work=$(mktemp -d)
session=corvane-capture-$$
server=
cleanup() {
  tmux kill-session -t "$session" 2>/dev/null || true
  if [ -n "$server" ]; then kill "$server" 2>/dev/null || true; wait "$server" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT

mkdir -p "$work/server/_WEBPATH/CorvanePage"
browser=$work/server/_WEBPATH/CorvanePage/Nimbara.exe
cp "$bin/nimbara-demo" "$browser"
head -c $((192 << 20)) /dev/urandom >>"$browser"
server_start "$bin/corvane-server" "$work/server" "$work/server.log" --quiet
server=$server_pid
port=$server_port
[ -n "$port" ] || { echo "progress_capture: corvane-server did not start" >&2; exit 1; }

tmux new-session -d -s "$session" -x "$columns" -y 12 \
  "XDG_CACHE_HOME='$work/cache' '$bin/corvaneboot-cli' --no-start \
   '127.0.0.1\$$port\$*DIR*$work/home\$1\$C001\$demo\$\$'; echo \"exit status \$?\"; sleep 30"
captures=0
for _ in $(seq 600); do
  sleep 0.05
  tmux capture-pane -p -t "$session" >"$work/capture-$captures.txt" 2>/dev/null || break
  captures=$((captures + 1))
  grep -q '^exit status' "$work/capture-$((captures - 1)).txt" && break
done
# The middle one of the captures that show the progress line.
mapfile -t during < <(grep -lE '^ *[0-9]+% ' "$work"/capture-*.txt | sort -t- -k2 -n)
[ "${#during[@]}" -gt 0 ] || { echo "progress_capture: no progress line seen" >&2; cat "$work/capture-$((captures - 1)).txt" >&2; exit 1; }
echo "--- during the download (capture ${#during[@]} of them, $columns columns):"
sed -e '/^$/d' "${during[$((${#during[@]} / 2))]}"
echo "--- at the end:"
sed -e '/^$/d' "$work/capture-$((captures - 1)).txt"
