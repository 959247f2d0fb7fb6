#!/usr/bin/env bash
# corvaneboot.exe, the window, under Xvfb and wine against the reference
# server:
#   windows-window-test.sh WINE WORK PORT
# WORK holds the wine prefix and the server's root (server.log, server/);
# the server runs on 127.0.0.1:PORT. Called by scripts/test-windows.sh after
# the end-to-end runs of the terminal launcher. Nobody touches the window in
# case 1; the others click it like a user.
#   0. window_win32_tests.exe: the frame, the child windows (places, texts,
#      styles, tab order) and the entry's filling with its posted click;
#   1. with host and port on its command line the window starts by itself
#      (the posted click): Nimbara.exe is downloaded into the data folder,
#      the demo browser is started with the launch string (decoded here and
#      compared), and the window closes by itself with exit status 0;
#      A copy stamped with the parameters runs the same without argument;
#   2. a server that is not there: "網站不存在" and the cause are shown (and
#      logged), the window stays open until its exit button is clicked;
#   3. a port field with letters: nothing starts by itself; the start
#      button shows "網站不存在" without any request;
#   4. the close box in the middle of a download: the window closes
#      promptly, the download stops and no browser is started;
#   5. the close box while a server that took the request stays silent:
#      the window and the process are gone within a second;
#   6. --version and a refused option on the standard handles the program
#      was given, and --help in a message box when it has none.
set -euo pipefail
wine=$1 work=$2 port=$3
root=$(cd "$(dirname "$0")/.." && pwd)
# shellcheck source=windows-window-lib.sh
. "$root/scripts/windows-window-lib.sh"
# shellcheck source=launch-string-lib.sh
. "$root/scripts/launch-string-lib.sh"
# shellcheck source=server-lib.sh
. "$root/scripts/server-lib.sh"
cd "$root/build-windows/bin"
published=$work/server/_WEBPATH/CorvanePage/Nimbara.exe
server_log=$work/server.log
drive_c=$WINEPREFIX/drive_c
base='C:\corvane-window'
browser_folder="$drive_c/corvane-window/CorvaneBoot/127.0.0.1/CorvaneWeb"
browser=$browser_folder/Nimbara.exe

failures=0
fail() {
  echo "windows window: $*" >&2
  failures=$((failures + 1))
}
launcher=
silent_pid=
# shellcheck disable=SC2317  # run by the EXIT trap
cleanup() {
  if [ -n "$launcher" ]; then kill "$launcher" 2>/dev/null || true; fi
  if [ -n "$silent_pid" ]; then kill "$silent_pid" 2>/dev/null || true; fi
  "${wine%64}server64" -k 2>/dev/null || wineserver -k 2>/dev/null || true
  [ -n "$window_xvfb_pid" ] && { kill "$window_xvfb_pid" 2>/dev/null || true; wait "$window_xvfb_pid" 2>/dev/null || true; }
}
trap cleanup EXIT

window_xvfb_start "$work/xvfb.log"
window_prefix_prepare "$wine"

# The launcher's log, in the prefix user's cache folder.
log_file() { find "$drive_c/users" -path '*/CorvaneBoot/launcher.log' 2>/dev/null | head -n 1; }
log_has() { local f; f=$(log_file); [ -n "$f" ] && grep -q -- "$1" "$f"; }
# Waits up to $2 tenths of a second for the command $1 to succeed.
wait_until() {
  for _ in $(seq "$2"); do
    eval "$1" && return 0
    sleep 0.1
  done
  return 1
}
# Starts the window in the background (pid in launcher) with a fresh log.
start_window() {
  local f
  f=$(log_file)
  [ -z "$f" ] || rm -f "$f"
  "$wine" corvaneboot.exe "$1" >"$work/window.out" 2>"$work/window.err" &
  launcher=$!
}
# Waits up to $1 tenths of a second for the window's process; its exit
# status in ended_status, or fails.
ended_status=
wait_ended() {
  if ! wait_until "! kill -0 $launcher 2>/dev/null" "$1"; then
    kill "$launcher" 2>/dev/null || true
    wait "$launcher" 2>/dev/null || true
    launcher=
    return 1
  fi
  ended_status=0
  wait "$launcher" || ended_status=$?
  launcher=
}
pieces() { grep ' GET_SERVER_FILE_STREAM ok ' "$server_log" | grep -vc ' ok 32 ' || true; }

# 0. The window's own test program: its frame, children, tab order, boxes
#    and posted click.
"$wine" window_win32_tests.exe --gtest_brief=1 || fail "window_win32_tests.exe failed"

# 1. The posted click: download, browser started, the window closes itself.
cp nimbara-demo.exe "$published"
rm -rf "$drive_c/corvane-window"
alive_before=$(grep -c 'TEST_SERVER_ALIVE' "$server_log" || true)
started=$(date +%s)
start_window "127.0.0.1\$$port\$*DIR*$base\$1\$C001\$使用者\$pw\$"
if wait_ended 600; then
  [ "$ended_status" -eq 0 ] || fail "posted click: exit status $ended_status: $(cat "$work/window.err")"
  echo "windows window: the window ran and closed itself in $(($(date +%s) - started)) s"
else
  fail "posted click: the window did not close by itself within 60 s"
fi
[ "$(grep -c 'TEST_SERVER_ALIVE' "$server_log" || true)" -gt "$alive_before" ] ||
  fail "posted click: the server was never asked whether it is alive"
cmp -s "$published" "$browser" || fail "posted click: Nimbara.exe differs from the server's"
log_has '] done: browser started: ' || fail "posted click: no \"done\" line in the log: $(cat "$(log_file)" 2>/dev/null)"
log_has '] window font: AR PL UMing TW' ||
  fail "posted click: the window did not pick the Ming face: $(grep 'window font' "$(log_file)" 2>/dev/null)"
if wait_until "[ -s '$browser.arg' ]" 200; then
  launch_string_check "$browser.arg" "$port" "$base" corvaneboot.exe fail
else
  fail "posted click: Nimbara.exe did not record its launch string"
fi

# 1b. A copy stamped by the Linux corvaneboot-stamp starts without an
#     argument, from its embedded blocks.
stamp=$root/build/bin/corvaneboot-stamp
if [ -x "$stamp" ]; then
  rm -f "$browser.arg"
  # (It warns that the password is kept in clear text.)
  "$stamp" corvaneboot.exe "$work/stamped-window.exe" "127.0.0.1\$$port\$*DIR*$base\$2\$C002\$id\$pw\$" \
    >/dev/null 2>"$work/stamp.err" || fail "stamping the window failed: $(cat "$work/stamp.err")"
  f=$(log_file)
  [ -z "$f" ] || rm -f "$f"
  (cd "$work" && exec "$wine" stamped-window.exe >"$work/stamped.out" 2>"$work/stamped.err") &
  launcher=$!
  if wait_ended 600; then
    [ "$ended_status" -eq 0 ] || fail "stamped window: exit status $ended_status: $(cat "$work/stamped.err")"
  else
    fail "stamped window: did not close by itself within 60 s"
  fi
  log_has 'company C002, .*parameters from the embedded blocks' ||
    fail "stamped window: did not read its blocks: $(cat "$(log_file)" 2>/dev/null)"
  wait_until "[ -s '$browser.arg' ]" 200 || fail "stamped window: Nimbara.exe was not started"
else
  fail "no Linux corvaneboot-stamp at $stamp"
fi

# 2. No server: the message shows and the window waits for its exit button.
#    A port on which a connection is refused right now.
dead_port=$(refused_port)
start_window "127.0.0.1\$$dead_port\$*DIR*$base\$1\$C001\$使用者\$pw\$"
if wait_until "log_has '] failure: 網站不存在: '" 300; then
  sleep 1
  if ! kill -0 "$launcher" 2>/dev/null; then
    fail "no server: the window closed by itself after the failure"
  elif [ -z "$(window_find)" ]; then
    fail "no server: the process runs but shows no window"
  else
    window_click_client 365 124  # the exit button's middle
    if wait_ended 150; then
      [ "$ended_status" -eq 0 ] || fail "no server: exit status $ended_status after the exit button"
    else
      fail "no server: the exit button did not close the window"
    fi
  fi
  echo "windows window: no server: $(grep -o 'failure: .*' "$(log_file)" | head -n 1)"
else
  fail "no server: no failure was logged: $(cat "$work/window.err")"
fi

# 3. No usable port: nothing starts by itself; the start button then shows
#    "網站不存在" at once, without asking the server.
alive_before=$(grep -c 'TEST_SERVER_ALIVE' "$server_log" || true)
start_window "127.0.0.1\$8O\$*DIR*$base\$1\$C001\$使用者\$pw\$"
# shellcheck disable=SC2016  # wait_until evaluates the test each time
if wait_until '[ -n "$(window_find)" ]' 300; then
  sleep 2
  log_has '] failure: ' && fail "no port: something ran without a click: $(cat "$(log_file)")"
  window_click_client 223 124  # the start button's middle
  wait_until "log_has '] failure: 網站不存在: port: '" 50 ||
    fail "no port: the start button showed no failure: $(cat "$(log_file)" 2>/dev/null)"
  [ "$(grep -c 'TEST_SERVER_ALIVE' "$server_log" || true)" -eq "$alive_before" ] ||
    fail "no port: the server was asked"
  kill -0 "$launcher" 2>/dev/null || fail "no port: the window closed after the failure"
  window_click_client 365 124
  wait_ended 150 || fail "no port: the exit button did not close the window"
  echo "windows window: no port: $(grep -o 'failure: .*' "$(log_file)" | head -n 1)"
else
  fail "no port: no window: $(cat "$work/window.err")"
fi

# 4. The close box while the download runs: closed promptly, no browser.
{ cat nimbara-demo.exe; head -c $((96 << 20)) /dev/urandom; } >"$published.new"
mv "$published.new" "$published"
rm -rf "$drive_c/corvane-window"
before=$(pieces)
start_window "127.0.0.1\$$port\$*DIR*$base\$1\$C001\$使用者\$pw\$"
if wait_until "[ \$((\$(pieces) - before)) -ge 3 ]" 600 && [ -n "$(window_find)" ]; then
  clicked=$(date +%s%N)
  window_click_close
  wait_until "[ -z \"\$(window_find)\" ]" 50 || fail "close box: the window is still shown after 5 s"
  if wait_ended 200; then
    [ "$ended_status" -eq 0 ] || fail "close box: exit status $ended_status"
    echo "windows window: close box: the process ended $((($(date +%s%N) - clicked) / 1000000)) ms after the click, $(($(pieces) - before)) pieces fetched"
  else
    fail "close box: the process did not end within 20 s"
  fi
  log_has '] stopped: the window was closed' || fail "close box: the log does not say the run stopped"
  [ ! -e "$browser.arg" ] || fail "close box: the browser was started"
  cmp -s "$published" "$browser" 2>/dev/null && fail "close box: the whole download ended before the close"
else
  fail "close box: the download did not start: $(cat "$work/window.err")"
fi

# 5. A server that takes the request and never answers (on 127.0.0.1, for
#    at most 60 s): the close box during the server check.
rm -f "$work/silent.port" "$work/silent.accepted"
python3 - "$work/silent.port" "$work/silent.accepted" <<'PY' &
import os, socket, sys, time
listener = socket.socket()
listener.bind(("127.0.0.1", 0))
listener.listen(8)
with open(sys.argv[1] + ".new", "w") as f:
    f.write(str(listener.getsockname()[1]))
os.rename(sys.argv[1] + ".new", sys.argv[1])
held = []
end = time.time() + 60
while time.time() < end:
    listener.settimeout(max(0.1, end - time.time()))
    try:
        connection, _ = listener.accept()
    except socket.timeout:
        break
    held.append(connection)
    open(sys.argv[2], "a").close()
PY
silent_pid=$!
if wait_until "[ -s '$work/silent.port' ]" 50; then
  start_window "127.0.0.1\$$(cat "$work/silent.port")\$*DIR*$base\$1\$C001\$使用者\$pw\$"
  if wait_until "[ -e '$work/silent.accepted' ] && [ -n \"\$(window_find)\" ]" 300; then
    sleep 0.5
    clicked=$(date +%s%N)
    window_click_close
    wait_until "[ -z \"\$(window_find)\" ]" 10 || fail "silent server: the window is still shown 1 s after the close box"
    if wait_ended 100; then
      ms=$((($(date +%s%N) - clicked) / 1000000))
      echo "windows window: silent server: the process ended $ms ms after the close box"
      [ "$ms" -le 1000 ] || fail "silent server: the process took $ms ms to end"
      [ "$ended_status" -eq 0 ] || fail "silent server: exit status $ended_status"
    else
      fail "silent server: the process did not end within 10 s of the close box"
    fi
    log_has '] stopped: the window was closed' || fail "silent server: the log does not say the run stopped: $(cat "$(log_file)" 2>/dev/null)"
  else
    fail "silent server: the window never called the server: $(cat "$work/window.err")"
  fi
else
  fail "silent server: no listener"
fi
kill "$silent_pid" 2>/dev/null || true
wait "$silent_pid" 2>/dev/null || true
silent_pid=

# 6. What the program says before any window: on the handles it was given,
#    else (started through the shell, without any) in a message box.
out=$("$wine" corvaneboot.exe --version 2>&1) || fail "--version: exit status $?"
[ "$(echo "$out" | tr -d '\r')" = "corvaneboot (CorvaneBoot) $(sed -n 's/^project(CorvaneBoot VERSION \([0-9.]*\).*/\1/p' "$root/CMakeLists.txt")" ] ||
  fail "--version printed: $out"
status=0
"$wine" corvaneboot.exe --bogus >"$work/bogus.out" 2>"$work/bogus.err" || status=$?
[ "$status" -eq 64 ] || fail "--bogus: exit status $status"
grep -q "unrecognized option '--bogus'" "$work/bogus.err" || fail "--bogus: $(cat "$work/bogus.err")"
"$wine" start /wait /unix "$PWD/corvaneboot.exe" --help </dev/null >"$work/help.out" 2>&1 &
launcher=$!
box=
# shellcheck disable=SC2016  # wait_until evaluates the test each time
if wait_until 'box=$(xdotool search --onlyvisible --name "^corvaneboot\$" 2>/dev/null | head -n 1); [ -n "$box" ]' 200; then
  echo "windows window: --help without a console shows a message box"
  xdotool key Return  # the box has the keyboard focus
  wait_ended 100 || fail "--help: the message box did not close"
else
  fail "--help: no message box: $(cat "$work/help.out")"
fi

[ "$failures" -eq 0 ] && echo "windows window: all passed"
exit $((failures > 0))
