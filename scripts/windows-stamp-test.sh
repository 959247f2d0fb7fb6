#!/usr/bin/env bash
# corvaneboot-stamp.exe under wine with text outside the ANSI code page
# (1252 under wine's default English locale): a parameter string and an
# output name in Chinese letters. The stamped copy is read back with --show
# under wine and, when built, with the Linux corvaneboot-stamp.
#   windows-stamp-test.sh WINE WORK-DIR
# Exit status 0 when every check passed.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
wine=$1
work=$2
bin=$root/build-windows/bin
linux_stamp=$root/build/bin/corvaneboot-stamp
# shellcheck disable=SC2016  # "$" ends each field of the parameter string
params='127.0.0.1$8080$*DIR*資料夾$1$公司$使用者$密碼$'

status=0
fail() {
  echo "windows-stamp: $*" >&2
  status=1
}

# Wine reads the arguments it is given in the Unix locale's encoding.
export LC_ALL=C.UTF-8
dir=$work/stamp
mkdir -p "$dir"
cp "$bin/corvaneboot-cli.exe" "$dir/input.exe"
run=0
(cd "$dir" && "$wine" "$bin/corvaneboot-stamp.exe" input.exe 啟動.exe "$params" \
  >"$dir/stamp.out" 2>"$dir/stamp.err") || run=$?
[ "$run" -eq 0 ] || fail "exit status $run: $(cat "$dir/stamp.err")"
[ -s "$dir/啟動.exe" ] || { fail "no 啟動.exe: $(ls "$dir")"; exit 1; }
# The password warning names the output by its own name.
grep -q "啟動.exe" "$dir/stamp.err" || fail "the warning lost the name: $(cat "$dir/stamp.err")"

run=0
(cd "$dir" && "$wine" "$bin/corvaneboot-stamp.exe" --show 啟動.exe \
  >"$dir/show.out" 2>"$dir/show.err") || run=$?
[ "$run" -eq 0 ] || fail "--show: exit status $run: $(cat "$dir/show.err")"
grep -qxF "parameter string: $params" <(tr -d '\r' <"$dir/show.out") ||
  fail "--show under wine printed: $(cat "$dir/show.out")"
if [ -x "$linux_stamp" ]; then
  "$linux_stamp" --show "$dir/啟動.exe" | grep -qxF "parameter string: $params" ||
    fail "the Linux corvaneboot-stamp --show reads another string"
fi
[ "$status" -eq 0 ] && echo "windows-stamp: Chinese text and names stamped and read back"
exit "$status"
