#!/usr/bin/env bash
# Builds the three Debian packages and tries them on this machine, as an
# administrator would: lintian on each, install, check the unit, run the
# server with the unit's command line for minutes with launchers fetching
# against it (the installed programs, the window as the menu entry starts
# it, with /etc/corvaneboot/launcher.conf set), read every manual page,
# remove, purge, and check that nothing is left behind. Needs root (or
# sudo); installs system-wide, so it refuses to run when one of the packages
# is already installed or /srv/corvane exists.
#
#   bash scripts/check-package.sh [BUILD-DIR]     (default build/)
#   CHECK_SECONDS=120                             how long the server runs
#                                                 between the first and the
#                                                 last fetch (at least 120)
#
# Prints one line per check, lintian's output, and "package check passed" at
# the end; exits non-zero at the first failed check (the packages are purged
# on the way out). A by-hand check, not part of scripts/test.sh.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
run_seconds=${CHECK_SECONDS:-120}
[ "$run_seconds" -ge 120 ] || run_seconds=120
sudo=""
if [ "$(id -u)" -ne 0 ]; then sudo="sudo"; fi
packages=(corvane-server corvaneboot corvaneboot-tools)

fail() { echo "FAILED: $*" >&2; exit 1; }
ok() { echo "ok: $*"; }
installed() { dpkg-query -W -f='${Status}' "$1" 2>/dev/null | grep -q "installed"; }
known() { dpkg-query -W -f='${Status}' "$1" 2>/dev/null | grep -qv "not-installed"; }

for package in "${packages[@]}"; do
  if installed "$package"; then fail "$package is installed on this machine already; remove it first"; fi
done
# The packaged settings publish /srv/corvane: the check fills it with a test
# browser and removes it, so it must not hold a real one.
if [ -e /srv/corvane ]; then
  fail "/srv/corvane exists on this machine; the check publishes a test browser there"
fi
command -v lintian >/dev/null || fail "lintian is not installed (apt-get install lintian)"

work=$(mktemp -d "${TMPDIR:-/tmp}/corvane-package-XXXXXX")
server_pid=""
created_srv=""
cleanup() {
  if [ -n "$server_pid" ]; then kill "$server_pid" 2>/dev/null || true; fi
  for package in "${packages[@]}"; do
    if known "$package"; then $sudo dpkg --purge "$package" >/dev/null 2>&1 || true; fi
  done
  if [ -n "$created_srv" ]; then $sudo rm -rf "$created_srv"; fi
  rm -rf "$work"
}
trap cleanup EXIT

# What the packages may touch, before they are installed.
watched=(/usr/bin /lib/systemd/system /usr/lib/systemd/system /usr/share/man/man1
         /usr/share/man/man8 /usr/share/applications /usr/share/icons/hicolor /usr/share/doc /etc
         /var/lib/systemd /srv)
snapshot() {
  find "${watched[@]}" -xdev 2>/dev/null | grep -v '/icon-theme\.cache$' | sort -u
}
snapshot >"$work/before"

# 1. The packages, from the build as it is configured: they install into
# /usr whatever its prefix.
cmake -S . -B "$build" -G Ninja >/dev/null
echo "   build prefix: $(sed -n 's/^CMAKE_INSTALL_PREFIX:PATH=//p' "$build/CMakeCache.txt")"
nice cmake --build "$build" -j2 --target corvaneboot corvaneboot-cli corvaneboot-stamp \
  corvaneboot-sign nimbara-demo corvane-server >/dev/null
rm -f "$build"/corvane-server_*.deb "$build"/corvaneboot_*.deb "$build"/corvaneboot-tools_*.deb
(cd "$build" && cpack -G DEB >"$work/cpack.log" 2>&1) || { cat "$work/cpack.log"; fail "cpack"; }
declare -A deb
for package in "${packages[@]}"; do
  deb[$package]=$(realpath "$(ls "$build"/"${package}"_*.deb)")
  ok "built $(basename "${deb[$package]}") ($(du -k "${deb[$package]}" | cut -f1) KiB)"
  echo "   Depends: $(dpkg-deb -f "${deb[$package]}" Depends)"
  dpkg-deb -c "${deb[$package]}" | awk '{print $6}' | grep -v '/$' | sed 's/^\./   /'
  if dpkg-deb -c "${deb[$package]}" | awk '{print $6}' | grep -q '^\./usr/local/'; then
    fail "$package installs into /usr/local"
  fi
done
server_depends=$(dpkg-deb -f "${deb[corvane-server]}" Depends)
grep -qi "qt" <<<"$server_depends" && fail "corvane-server depends on Qt: $server_depends"
for library in libc6 libstdc++6 libmicrohttpd12 libsystemd0 zlib1g; do
  grep -q "$library" <<<"$server_depends" || fail "corvane-server's Depends lacks $library"
done
for library in libc6 libstdc++6 libcurl4 libqt6widgets6 zlib1g; do
  dpkg-deb -f "${deb[corvaneboot]}" Depends | grep -q "$library" ||
    fail "corvaneboot's Depends lacks $library"
done
ok "Depends name each package's libraries; corvane-server's no Qt"

# 2. lintian: its whole output; errors fail the check.
for package in "${packages[@]}"; do
  lintian --display-info --pedantic "${deb[$package]}" >"$work/lintian.$package" 2>&1 || true
  echo "   lintian $package:"
  grep -v "^running with root privileges" "$work/lintian.$package" | grep -v '^N:' |
    sed 's/^/     /' || echo "     (nothing)"
  if grep -q '^E:' "$work/lintian.$package"; then fail "lintian reports errors for $package"; fi
done
ok "lintian: no errors"

# 3. Installation: the server alone first, which must pull in no Qt.
$sudo apt-get install -y -qq --no-install-recommends "${deb[corvane-server]}" \
  >"$work/install.log" 2>&1 || { cat "$work/install.log"; fail "installing corvane-server"; }
apt-cache depends --recurse --installed --no-recommends --no-suggests --no-conflicts \
  --no-breaks --no-replaces --no-enhances corvane-server >"$work/server-closure" 2>&1
if grep -i 'qt' "$work/server-closure"; then fail "corvane-server pulls in Qt (above)"; fi
ok "corvane-server installed; its dependencies ($(grep -c '^[a-z]' "$work/server-closure") packages, apt-cache depends --recurse) hold no Qt"
echo "   $(dpkg -s corvane-server | grep '^Depends:')"
$sudo apt-get install -y -qq --no-install-recommends "${deb[corvaneboot]}" \
  "${deb[corvaneboot-tools]}" >"$work/install.log" 2>&1 ||
  { cat "$work/install.log"; fail "installing corvaneboot and corvaneboot-tools"; }
ok "corvaneboot and corvaneboot-tools installed with apt-get (dependencies resolved)"
unit=$(dpkg -L corvane-server | grep '/systemd/system/corvane-server.service$')
for file in /usr/bin/corvaneboot /usr/bin/corvaneboot-cli /usr/bin/corvaneboot-stamp \
  /usr/bin/corvaneboot-sign /usr/bin/nimbara-demo /usr/bin/corvane-server "$unit" \
  /etc/corvane/corvane-server.conf /etc/corvaneboot/launcher.conf \
  /usr/share/applications/corvaneboot.desktop /usr/share/icons/hicolor/64x64/apps/corvaneboot.png; do
  [ -e "$file" ] || fail "missing $file"
done
ok "programs, unit ($unit), settings, .desktop file and icon in place"
dpkg-query -W -f='${Conffiles}\n' corvane-server | grep -q /etc/corvane/corvane-server.conf ||
  fail "the server settings are no conffile"
dpkg-query -W -f='${Conffiles}\n' corvaneboot | grep -q /etc/corvaneboot/launcher.conf ||
  fail "the launcher setting is no conffile"
ok "/etc/corvane/corvane-server.conf and /etc/corvaneboot/launcher.conf are conffiles"
# An administrator's enablement, which the removal must undo.
wants=/etc/systemd/system/multi-user.target.wants/corvane-server.service
$sudo systemctl enable corvane-server.service >/dev/null 2>&1 || fail "systemctl enable"
[ -L "$wants" ] || fail "systemctl enable made no link $wants"
ok "systemctl enable corvane-server: $wants"

# 4. The unit.
if [ "$(ps -p 1 -o comm=)" = systemd ]; then
  echo "   systemd runs: starting the unit for real"
  systemd_running=1
else
  systemd_running=""
fi
# Unknown or misspelt settings are only warnings: any output fails the check.
if ! systemd-analyze verify "$unit" >"$work/verify.log" 2>&1 || [ -s "$work/verify.log" ]; then
  cat "$work/verify.log"
  fail "systemd-analyze verify"
fi
ok "systemd-analyze verify: no complaints"
systemd-analyze security --offline=true "$unit" 2>/dev/null | tail -1 | sed 's/^/   /' || true
exec_start=$(sed -n 's/^ExecStart=//p' "$unit")
[ "$exec_start" = "/usr/bin/corvane-server --config /etc/corvane/corvane-server.conf" ] ||
  fail "the unit's ExecStart names other paths: $exec_start"
ok "ExecStart: $exec_start"

# 5. The server with the unit's command line, as an unprivileged user with a
# notification socket, on a free port of 127.0.0.1 instead of the packaged
# 0.0.0.0:8080, for run_seconds; launchers fetch at the start and at the end.
created_srv=/srv/corvane
$sudo install -d -m 755 /srv/corvane/_WEBPATH/CorvanePage
$sudo install -m 755 /usr/bin/nimbara-demo /srv/corvane/_WEBPATH/CorvanePage/Nimbara.exe
/usr/bin/corvane-server --config /etc/corvane/corvane-server.conf --check-config \
  >"$work/check-config.log" 2>&1 || { cat "$work/check-config.log"; fail "--check-config"; }
ok "corvane-server --check-config takes the packaged settings: $(tail -1 "$work/check-config.log")"
port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
python3 - "$work/notify" >"$work/notify.log" 2>&1 <<'PY' &
import socket, sys
s = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
s.bind(sys.argv[1])
s.settimeout(20)
print(s.recv(4096).decode(), flush=True)
PY
notify_pid=$!
for _ in $(seq 250); do [ -S "$work/notify" ] && break; sleep 0.02; done
chmod 777 "$work" && chmod 666 "$work/notify"
# shellcheck disable=SC2086  # the unit's command line splits on blanks
NOTIFY_SOCKET="$work/notify" setpriv --reuid=65534 --regid=65534 --clear-groups \
  $exec_start --listen "127.0.0.1:$port" 2>"$work/server.log" &
server_pid=$!
started=$(date +%s)
wait "$notify_pid" || true
grep -q "READY=1" "$work/notify.log" || { cat "$work/server.log"; fail "no READY=1 from the server"; }
ok "the server reported READY=1 ($(grep STATUS "$work/notify.log"))"
[ "$(ps -o uid= -p "$server_pid" | tr -d ' ')" = 65534 ] || fail "the server does not run as uid 65534"
ok "the server runs as uid 65534"

# The administrator's step that makes the menu entry work: the launcher
# setting names the server (here the test port).
cp /etc/corvaneboot/launcher.conf "$work/launcher.conf.packaged"
fetch() {  # NAME PROGRAM: a fresh home, no argument, the unstamped installed program
  local home="$work/home-$1"
  mkdir -p "$home"
  # shellcheck disable=SC2016  # "$" ends each field of the parameter string
  printf '# set by check-package.sh\n127.0.0.1$%s$*DIR*%s$1$C001$demo$$\n' "$port" "$home" |
    $sudo tee /etc/corvaneboot/launcher.conf >/dev/null
  if ! HOME="$home" QT_QPA_PLATFORM=offscreen CORVANE_DEMO_SECONDS=1 timeout 60 "$2" >"$work/$1.out" 2>"$work/$1.err"; then
    cat "$work/$1.err"
    fail "$2 without argument ($1)"
  fi
  cmp -s /usr/bin/nimbara-demo "$home/CorvaneBoot/127.0.0.1/CorvaneWeb/Nimbara.exe" ||
    fail "the browser $2 downloaded differs ($1)"
}
fetch start-cli /usr/bin/corvaneboot-cli
fetch start-window /usr/bin/corvaneboot
ok "at the start: corvaneboot-cli and the window (as the menu entry starts it, no argument) took the server from /etc/corvaneboot/launcher.conf, downloaded and started the browser"
checks=0
while [ $(($(date +%s) - started)) -lt "$run_seconds" ]; do
  sleep 10
  kill -0 "$server_pid" 2>/dev/null || { cat "$work/server.log"; fail "the server ended after $(($(date +%s) - started)) s"; }
  HOME="$work/home-start-cli" /usr/bin/corvaneboot-cli --check -q >/dev/null 2>"$work/check.err" ||
    { cat "$work/check.err"; fail "corvaneboot-cli --check after $(($(date +%s) - started)) s"; }
  checks=$((checks + 1))
done
fetch end-cli /usr/bin/corvaneboot-cli
fetch end-window /usr/bin/corvaneboot
ok "after $(($(date +%s) - started)) s: the server still serves ($checks checks meanwhile); corvaneboot-cli and the window fetched again"
$sudo cp "$work/launcher.conf.packaged" /etc/corvaneboot/launcher.conf
grep -qi "error\|cannot" "$work/server.log" && { cat "$work/server.log"; fail "server log"; }
kill -TERM "$server_pid"
wait "$server_pid" && status=0 || status=$?
server_pid=""
[ "$status" -eq 0 ] || fail "the server exited with $status on SIGTERM"
ok "SIGTERM: the server stopped with status 0; its log holds no error ($(wc -l <"$work/server.log") lines)"
if [ -n "$systemd_running" ]; then
  $sudo systemctl start corvane-server.service
  systemctl is-active corvane-server.service || fail "the unit does not run"
  $sudo systemctl stop corvane-server.service
  ok "systemctl start/stop"
fi

# 6. The manual pages of every installed program.
for page in corvaneboot.1 corvaneboot-cli.1 nimbara-demo.1 corvaneboot-stamp.1 \
  corvaneboot-sign.1 corvane-server.8; do
  program=${page%.*}
  section=${page##*.}
  path=$(man -w "$section" "$program")
  [ "$path" = "/usr/share/man/man$section/$page.gz" ] || fail "man -w $program: $path"
  MANWIDTH=80 man -P cat "$section" "$program" 2>/dev/null | grep -Eq "^ *$program +- " ||
    fail "man $program"
  ok "man $program: $path ($(MANWIDTH=80 man -P cat "$section" "$program" 2>/dev/null | wc -l) lines)"
done

# 7. Removal and purge, each package.
if [ -n "$created_srv" ]; then $sudo rm -rf "$created_srv"; created_srv=""; fi
$sudo dpkg -r "${packages[@]}" >/dev/null
for file in /usr/bin/corvane-server /usr/bin/corvaneboot /usr/bin/corvaneboot-stamp "$unit"; do
  [ -e "$file" ] && fail "dpkg -r left $file"
done
[ -e /etc/corvane/corvane-server.conf ] || fail "dpkg -r removed the server settings"
[ -e /etc/corvaneboot/launcher.conf ] || fail "dpkg -r removed the launcher setting"
[ -L "$wants" ] && fail "dpkg -r left the enablement link $wants"
ok "dpkg -r: programs, unit, man pages, enablement gone; the settings kept until purge"
for package in "${packages[@]}"; do
  if known "$package"; then $sudo dpkg --purge "$package" >/dev/null; fi
done
for package in "${packages[@]}"; do known "$package" && fail "$package still known to dpkg"; done
snapshot >"$work/after"
if ! diff "$work/before" "$work/after" >"$work/diff"; then
  cat "$work/diff"
  fail "the purge left differences (above)"
fi
ok "dpkg --purge: ${#watched[@]} folders as before ($(wc -l <"$work/after") entries compared)"
echo "package check passed"
