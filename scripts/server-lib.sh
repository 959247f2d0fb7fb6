# shellcheck shell=bash
# Shell functions for the reference server that the scripts run on
# 127.0.0.1; sourced by scripts/screenshot.sh, scripts/screenshot-windows.sh,
# scripts/progress_capture.sh, scripts/test-windows.sh and
# scripts/windows-window-test.sh.
#
#   server_start SERVER ROOT LOG [ARGUMENT...]
#       starts SERVER (a corvane-server) in the background on a free port of
#       127.0.0.1, serving ROOT, with the ARGUMENTs; its standard error goes
#       to LOG. Sets server_pid (the caller stops it) and server_port, the
#       port the log names within 10 s, or empty when it names none.
#   refused_port
#       prints a port of 127.0.0.1 on which a connection is refused right
#       now, or nothing when 50 tries found none.

# shellcheck disable=SC2034  # read by the scripts that source this file
server_pid=
server_port=

server_start() {
  local server=$1 root=$2 log=$3
  shift 3
  "$server" --root "$root" --listen 127.0.0.1:0 "$@" 2>"$log" &
  server_pid=$!
  server_port=
  for _ in $(seq 100); do
    server_port=$(sed -n 's/.* serving .* on 127\.0\.0\.1:\([0-9][0-9]*\)$/\1/p' "$log" | head -n 1)
    [ -n "$server_port" ] && break
    sleep 0.1
  done
  return 0
}

refused_port() {
  local candidate
  for candidate in $(shuf -i 20000-60000 -n 50); do
    if ! (exec 3<>"/dev/tcp/127.0.0.1/$candidate") 2>/dev/null; then
      echo "$candidate"
      return 0
    fi
  done
  return 0
}
