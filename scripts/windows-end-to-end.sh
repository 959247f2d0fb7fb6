#!/usr/bin/env bash
# corvaneboot-cli.exe end to end under wine, against the reference server:
#   windows-end-to-end.sh WINE WORK PORT
# WORK holds the wine prefix and the server's root (server.log, server/);
# the server runs on 127.0.0.1:PORT and serves nimbara-demo.exe as
# _WEBPATH\CorvanePage\Nimbara.exe. Called by scripts/test-windows.sh.
#   1. first run: downloads Nimbara.exe, starts it; the launch string it got
#      is decoded here and compared value by value; then a browser path of
#      300 characters;
#   2. a larger Nimbara.exe is published; the launcher is killed in the
#      middle of its download and run again: it resumes (fewer pieces are
#      sent as data than the file has) and ends with the server's bytes;
#   3. a third run takes the unchanged path: no piece, no status text;
#      --check names the browser with Windows separators;
#   4. a copy stamped by the Linux corvaneboot-stamp runs without argument;
#   5. signed publications: a key made by the Linux corvaneboot-sign is
#      stamped into a copy, the published Nimbara.exe is signed: it is
#      fetched, checked and started; then the published file is changed
#      under its old signature: the launcher refuses it (exit status 5),
#      the browser stays as it was and is not started; signed anew, the
#      change is accepted with the unchanged pieces confirmed by digest.
set -euo pipefail
wine=$1 work=$2 port=$3
root=$(cd "$(dirname "$0")/.." && pwd)
# shellcheck source=launch-string-lib.sh
. "$root/scripts/launch-string-lib.sh"
cd "$root/build-windows/bin"
published=$work/server/_WEBPATH/CorvanePage/Nimbara.exe
log=$work/server.log
drive_c=$WINEPREFIX/drive_c
base='C:\corvane-e2e'
browser_folder="$drive_c/corvane-e2e/CorvaneBoot/127.0.0.1/CorvaneWeb"
browser=$browser_folder/Nimbara.exe
params="127.0.0.1\$$port\$*DIR*$base\$1\$C001\$使用者\$pw\$"
wine_server="${wine%64}server64"
command -v "$wine_server" >/dev/null || wine_server=wineserver
failures=0
fail() {
  echo "windows end to end: $*" >&2
  failures=$((failures + 1))
}
# Pieces the server sent as data; a piece the launcher already holds is
# answered with its 32-digit digest instead.
pieces() { grep ' GET_SERVER_FILE_STREAM ok ' "$log" | grep -vc ' ok 32 ' || true; }
wait_for() {
  for _ in $(seq 200); do
    [ -s "$1" ] && return 0
    sleep 0.1
  done
  return 1
}

# 1. First run, into a base folder that does not exist yet.
rm -rf "$drive_c/corvane-e2e"
status=0
"$wine" corvaneboot-cli.exe "$params" >"$work/run1.out" 2>"$work/run1.err" || status=$?
[ "$status" -eq 0 ] || fail "first run: exit status $status: $(cat "$work/run1.err")"
cmp -s "$published" "$browser" || fail "first run: Nimbara.exe differs from the server's"
grep -q '資料下載完畢' "$work/run1.err" || fail "first run: no download message: $(cat "$work/run1.err")"
if wait_for "$browser.arg"; then
  launch_string_check "$browser.arg" "$port" "$base" corvaneboot-cli.exe fail
  echo "windows end to end: launch string decoded, PARENT_PARENT_EXENAME=\"${launch_string[PARENT_PARENT_EXENAME]-}\""
else
  fail "first run: Nimbara.exe did not record its launch string"
fi

# 1b. A browser path of 300 characters (a base folder of 255): the folders
#     and the file past MAX_PATH are made and written (the programs are
#     long-path aware). Wine 8 itself starts no program from such a path
#     (ShellExecuteExW and CreateProcessW both fail there), so a start that
#     fails is accepted here when the launcher names it (exit status 4).
long_base='C:\corvane-long'
segment=0
while [ $((${#long_base} + 45)) -lt 300 ]; do
  room=$((300 - 45 - ${#long_base} - 1))
  [ "$room" -le 60 ] || room=60
  segment=$((segment + 1))
  long_base="$long_base\\$(printf "%0${room}d" "$segment" | tr 0 d)"
done
long_browser="$drive_c/${long_base#C:\\}/CorvaneBoot/127.0.0.1/CorvaneWeb/Nimbara.exe"
long_browser=${long_browser//\\//}
rm -rf "$drive_c/corvane-long"
status=0
"$wine" corvaneboot-cli.exe "127.0.0.1\$$port\$*DIR*$long_base\$1\$C001\$id\$pw\$" \
  >"$work/long.out" 2>"$work/long.err" || status=$?
cmp -s "$published" "$long_browser" ||
  fail "300-character path: Nimbara.exe missing or different: $(cat "$work/long.err")"
case $status in
  0) echo "windows end to end: 300-character path: downloaded and started" ;;
  4) grep -q '無法啟動' "$work/long.err" || fail "300-character path: exit status 4 without a reason"
     echo "windows end to end: 300-character path: downloaded; not started: $(tail -n 1 "$work/long.err" | sed 's/.*: //')" ;;
  *) fail "300-character path: exit status $status: $(cat "$work/long.err")" ;;
esac
rm -rf "$drive_c/corvane-long"

# 2. A killed download resumes. The browser started by the first run must
#    have ended first: a running Nimbara.exe cannot be replaced.
"$wine_server" -w
{ cat "$PWD/nimbara-demo.exe"; head -c $((48 * 1024 * 1024)) /dev/urandom; } >"$published.new"
mv "$published.new" "$published"
total=$(( ($(stat -c %s "$published") + 524287) / 524288 ))
before=$(pieces)
"$wine" corvaneboot-cli.exe "$params" >"$work/run2.out" 2>"$work/run2.err" &
launcher=$!
for _ in $(seq 600); do
  [ $(( $(pieces) - before )) -ge 10 ] && break
  kill -0 "$launcher" 2>/dev/null || break
  sleep 0.05
done
kill -9 "$launcher" 2>/dev/null || true
wait "$launcher" 2>/dev/null || true
# The Unix process killed above need not be the whole Windows process under
# wine: end every process of this prefix, so that nothing of the killed run
# writes on while the next one resumes.
"$wine_server" -k 2>/dev/null || true
killed_after=$(( $(pieces) - before ))
[ "$killed_after" -lt "$total" ] || fail "the download ended before it could be killed"
ls "$browser_folder" >"$work/left.txt"
before=$(pieces)
status=0
"$wine" corvaneboot-cli.exe "$params" >"$work/run3.out" 2>"$work/run3.err" || status=$?
resumed=$(( $(pieces) - before ))
[ "$status" -eq 0 ] || fail "resumed run: exit status $status: $(cat "$work/run3.err")"
cmp -s "$published" "$browser" ||
  fail "resumed run: Nimbara.exe differs from the server's in pieces $(cmp -l "$published" "$browser" 2>/dev/null |
    awk '{print int(($1 - 1) / 524288)}' | uniq | tr '\n' ' ')(sizes $(stat -c %s "$published") and $(stat -c %s "$browser")); it printed: $(cat "$work/run3.err")"
[ "$resumed" -lt "$total" ] || fail "resumed run fetched $resumed of $total pieces: nothing was kept"
echo "windows end to end: killed after $killed_after of $total pieces (left: $(tr '\n' ' ' <"$work/left.txt")), the next run fetched $resumed"

# 3. Unchanged.
before=$(pieces)
status=0
"$wine" corvaneboot-cli.exe "$params" >"$work/run4.out" 2>"$work/run4.err" || status=$?
[ "$status" -eq 0 ] || fail "unchanged run: exit status $status"
[ "$(pieces)" -eq "$before" ] || fail "unchanged run fetched pieces"
# Nothing but the one line of a launcher without a publisher key.
[ "$(tr -d '\r' <"$work/run4.err")" = "未設定發行者公鑰：不檢查發行簽章" ] ||
  fail "unchanged run printed: $(cat "$work/run4.err")"

# --check names the browser with Windows separators only.
status=0
"$wine" corvaneboot-cli.exe --check "$params" >"$work/check.out" 2>"$work/check.err" || status=$?
[ "$status" -eq 0 ] || fail "--check: exit status $status: $(cat "$work/check.err")"
grep -qxF "up to date: $base\\CorvaneBoot\\127.0.0.1\\CorvaneWeb\\Nimbara.exe" \
  <(tr -d '\r' <"$work/check.out") || fail "--check printed: $(cat "$work/check.out")"

# 4. A launcher stamped by the Linux corvaneboot-stamp runs without an
#    argument: the blocks are found in the PE image as in an ELF one.
stamp=$root/build/bin/corvaneboot-stamp
if [ -x "$stamp" ]; then
  rm -f "$browser.arg"
  "$stamp" corvaneboot-cli.exe "$work/stamped-cli.exe" "$params"
  status=0
  (cd "$work" && "$wine" stamped-cli.exe >"$work/run5.out" 2>"$work/run5.err") || status=$?
  [ "$status" -eq 0 ] || fail "stamped launcher: exit status $status: $(cat "$work/run5.err")"
  wait_for "$browser.arg" || fail "stamped launcher did not start Nimbara.exe"
else
  fail "no Linux corvaneboot-stamp at $stamp"
fi

# 5. Signed publications.
sign=$root/build/bin/corvaneboot-sign
[ -x "$sign" ] || cmake --build "$root/build" --target corvaneboot-sign >/dev/null
# Every run so far started Nimbara.exe; one that starts late would write its
# .arg in the middle of this step, so the prefix's processes are awaited.
if [ -x "$sign" ] && [ -x "$stamp" ]; then
  "$wine_server" -w
  rm -f "$work/publisher.pem"
  public_key=$("$sign" keygen "$work/publisher.pem")
  # Seven pieces, so that the later runs confirm most of them by digest
  # (copied in from the old browser and checked all the same).
  { cat nimbara-demo.exe; head -c $((3 * 1024 * 1024)) /dev/urandom; } >"$published.new"
  mv "$published.new" "$published"
  "$sign" sign "$work/publisher.pem" "$published" --sequence 7
  "$stamp" --publisher-key "$public_key" corvaneboot-cli.exe "$work/signed-cli.exe" "$params"
  rm -f "$browser.arg"
  status=0
  (cd "$work" && "$wine" signed-cli.exe >"$work/run6.out" 2>"$work/run6.err") || status=$?
  [ "$status" -eq 0 ] || fail "signed start: exit status $status: $(cat "$work/run6.err")"
  cmp -s "$published" "$browser" || fail "signed start: Nimbara.exe differs from the server's"
  # shellcheck disable=SC2012  # the folder's names, shown in the message
  { [ -f "$browser.sig" ] && [ -f "$browser.accepted" ]; } ||
    fail "signed start: no kept signature or acceptance record: $(ls "$browser_folder" | tr '\n' ' ')"
  wait_for "$browser.arg" || fail "signed start: Nimbara.exe was not started"
  grep -q '未設定發行者公鑰' "$work/run6.err" && fail "signed start: the launcher says it has no key"
  "$wine_server" -w

  # One piece of the published file changed, its old signature beside it:
  # the other pieces are confirmed by digest, the changed one fetched.
  cp "$browser" "$work/accepted.exe"
  printf 'X' | dd of="$published" bs=1 seek=$((2 * 1024 * 1024 + 100)) conv=notrunc status=none
  rm -f "$browser.arg"
  status=0
  (cd "$work" && "$wine" signed-cli.exe >"$work/run7.out" 2>"$work/run7.err") || status=$?
  [ "$status" -eq 5 ] || fail "tampered publication: exit status $status, expected 5: $(cat "$work/run7.err")"
  grep -q '發行簽章檢查失敗：檔案內容與簽章不符' "$work/run7.err" ||
    fail "tampered publication: no refusal message: $(cat "$work/run7.err")"
  cmp -s "$work/accepted.exe" "$browser" || fail "tampered publication: Nimbara.exe was changed"
  "$wine_server" -w
  [ -e "$browser.arg" ] && fail "tampered publication: Nimbara.exe was started"
  refused_status=$status

  # The same change published as it should be, signed anew: accepted, with
  # the unchanged pieces confirmed rather than fetched.
  "$sign" sign "$work/publisher.pem" "$published" --sequence 8
  total=$(( ($(stat -c %s "$published") + 524287) / 524288 ))
  before=$(pieces)
  status=0
  (cd "$work" && "$wine" signed-cli.exe >"$work/run8.out" 2>"$work/run8.err") || status=$?
  fetched=$(( $(pieces) - before ))
  [ "$status" -eq 0 ] || fail "re-signed publication: exit status $status: $(cat "$work/run8.err")"
  cmp -s "$published" "$browser" || fail "re-signed publication: Nimbara.exe differs from the server's"
  # The changed piece and the new signature travel as data.
  [ "$fetched" -le 2 ] || fail "re-signed publication: $fetched of $total pieces sent as data"
  wait_for "$browser.arg" || fail "re-signed publication: Nimbara.exe was not started"
  "$wine_server" -w
  echo "windows end to end: signed start passed, tampered publication refused with status" \
    "$refused_status, re-signed one accepted ($fetched pieces as data, $total in the file)"
else
  fail "no Linux corvaneboot-sign at $sign or corvaneboot-stamp at $stamp"
fi

[ "$failures" -eq 0 ] && echo "windows end to end: all passed"
exit $((failures > 0))
