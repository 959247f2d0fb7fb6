#!/usr/bin/env bash
# The Windows stage of the test suite: cross-builds the Windows programs
# (scripts/build-windows.sh) and runs them under wine64 in a throw-away
# WINEPREFIX against the Linux reference server (build/bin/corvane-server,
# built by scripts/build.sh) on 127.0.0.1:
#   1. the Windows test programs (platform with the transfer set, pack, link,
#      app, sync suites);
#   2. corvaneboot-stamp.exe with a Chinese parameter string and output name;
#   3. corvaneboot-cli.exe end to end: downloads and starts nimbara-demo.exe
#      (its launch string decoded here and compared), a browser path of 300
#      characters, resumes a download after being killed, and takes the
#      unchanged path;
#   4. the window under Xvfb (scripts/windows-window-test.sh), with the
#      version resource and manifest of every program, the close box during
#      a silent server call and --help/--version without a console.
# Prints how long each step takes. Exit status 0 when everything passed.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
# shellcheck source=server-lib.sh
. scripts/server-lib.sh

step_start=0
step() {
  step_start=$(date +%s)
  echo "== windows: $1"
}
step_done() { echo "== windows: $1 ($(($(date +%s) - step_start)) s)"; }

step "build"
bash scripts/build-windows.sh -DCORVANE_WERROR=ON
step_done "build done"
[ -x build/bin/corvane-server ] || cmake --build build --target corvane-server >/dev/null

wine=$(command -v wine64 || echo /usr/lib/wine/wine64)
work=$(mktemp -d "${TMPDIR:-/tmp}/corvane-windows-XXXXXX")
export WINEPREFIX=$work/wineprefix WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
# shellcheck disable=SC2317  # run by the EXIT trap
cleanup() {
  [ -n "$server_pid" ] && { kill "$server_pid" 2>/dev/null || true; wait "$server_pid" 2>/dev/null || true; }
  "${wine%64}server64" -k 2>/dev/null || wineserver -k 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

step "wine prefix"
"$wine" wineboot -i >/dev/null 2>&1
step_done "wine prefix ready"

# The reference server, serving the Windows demo browser as Nimbara.exe.
mkdir -p "$work/server/_WEBPATH/CorvanePage"
published=$work/server/_WEBPATH/CorvanePage/Nimbara.exe
cp build-windows/bin/nimbara-demo.exe "$published"
server_start build/bin/corvane-server "$work/server" "$work/server.log"
port=$server_port
[ -n "$port" ] || { cat "$work/server.log" >&2; exit 1; }
export CORVANE_SERVER_PORT=$port
# The served folder as the Windows tests name it (wine maps / to Z:).
export CORVANE_SERVER_ROOT=Z:$work/server

# Tests of the link suite that check what only the Linux transport does:
# its wire format ("Name:value", every field kept; WinINet writes
# "Name: value" and keeps the last of two fields of one name, which
# wininet_win32_test.cpp checks instead).
linux_only=PostServerRequestTest.RequestOnTheWire:PostServerRequestTest.EnvelopeWithoutParameters
# Transfer set cases that check the Linux wording: the Windows set gives the
# system's texts for WinINet's errors and WinINet's "Name: value" lines
# (transfer_set_win32_test.cpp checks those instead).
linux_only=$linux_only:TransferSetTest.RequestGoesOutAsTheHeaderBlockSays
linux_only=$linux_only:TransferSetTest.EndKindsAndTheirTexts:TransferSetTest.RefusedConnection
linux_only=$linux_only:TransferSetTest.TimeLimitsEndTransfersAsTimedOut
failed=0
for suite in platform_win32_tests pack_tests link_win32_tests app_tests sync_tests; do
  step "$suite.exe"
  # The report is written once every test has run: a program that faults
  # under wine leaves none (its exit status may still be 0).
  if ! (cd build-windows/bin && "$wine" "$suite.exe" --gtest_brief=1 --gtest_filter="-$linux_only" \
    --gtest_output="xml:Z:$work/$suite.xml") || [ ! -s "$work/$suite.xml" ]; then
    echo "windows: $suite.exe FAILED" >&2
    failed=1
  fi
  step_done "$suite.exe done"
done

step "corvaneboot-stamp.exe with Chinese text"
bash scripts/windows-stamp-test.sh "$wine" "$work" || failed=1
step_done "stamp done"

step "corvaneboot-cli.exe end to end"
bash scripts/windows-end-to-end.sh "$wine" "$work" "$port" || failed=1
step_done "end to end done"

# The window under Xvfb: the posted click, the download and the browser's
# start, a failure left on the window, the close box during a download.
step "corvaneboot.exe window"
bash scripts/windows-window-test.sh "$wine" "$work" "$port" || failed=1
step_done "window done"
exit $failed
