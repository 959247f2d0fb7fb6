#!/usr/bin/env bash
# Builds the Debian package and tries it on this machine, as an administrator
# would: install, check the unit, run the server with the unit's command line
# and a launcher against it, read the man page, remove, purge, and check that
# nothing is left behind. Needs root (or sudo); installs system-wide, so it
# refuses to run when the package is already installed or /srv/corvane exists.
#
#   bash scripts/check-package.sh [BUILD-DIR]     (default build/)
#
# Prints one line per check and "package check passed" at the end; exits
# non-zero at the first failed check (the package is purged on the way out).
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
sudo=""
if [ "$(id -u)" -ne 0 ]; then sudo="sudo"; fi
package=corvaneboot

fail() { echo "FAILED: $*" >&2; exit 1; }
ok() { echo "ok: $*"; }

if dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q "installed"; then
  fail "$package is installed on this machine already; remove it first"
fi
# The packaged settings publish /srv/corvane: the check fills it with a test
# browser and removes it, so it must not hold a real one.
if [ -e /srv/corvane ]; then
  fail "/srv/corvane exists on this machine; the check publishes a test browser there"
fi

work=$(mktemp -d "${TMPDIR:-/tmp}/corvane-package-XXXXXX")
server_pid=""
created_srv=""
cleanup() {
  if [ -n "$server_pid" ]; then kill "$server_pid" 2>/dev/null || true; fi
  if dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -qv "not-installed"; then
    $sudo dpkg --purge "$package" >/dev/null 2>&1 || true
  fi
  if [ -n "$created_srv" ]; then $sudo rm -rf "$created_srv"; fi
  rm -rf "$work"
}
trap cleanup EXIT

# What the package may touch, before it is installed.
watched=(/usr/bin /usr/lib/systemd/system /usr/share/man/man1 /usr/share/man/man8
         /usr/share/applications /usr/share/icons/hicolor /usr/share/doc /etc /var/lib/systemd /srv)
snapshot() {
  find "${watched[@]}" -xdev 2>/dev/null | grep -v '/icon-theme\.cache$' | sort
}
snapshot >"$work/before"

# 1. The package.
cmake -S . -B "$build" -G Ninja -DCMAKE_INSTALL_PREFIX=/usr >/dev/null
nice cmake --build "$build" -j2 --target corvaneboot corvaneboot-cli corvaneboot-stamp \
  nimbara-demo corvane-server >/dev/null
(cd "$build" && cpack -G DEB >"$work/cpack.log") || { cat "$work/cpack.log"; fail "cpack"; }
# shellcheck disable=SC2012  # the newest package; its name is ours and plain
deb=$(ls -t "$build"/${package}_*.deb | head -1)
ok "built $(basename "$deb") ($(du -k "$deb" | cut -f1) KiB)"
depends=$(dpkg-deb -f "$deb" Depends)
echo "   Depends: $depends"
for library in libc6 libstdc++6 libcurl4 libmicrohttpd12 libsystemd0 libqt6widgets6 zlib1g; do
  grep -q "$library" <<<"$depends" || fail "Depends lacks $library"
done
ok "Depends names the programs' libraries"

# 2. Installation.
$sudo apt-get install -y -qq --no-install-recommends "$(realpath "$deb")" >"$work/install.log" 2>&1 ||
  { cat "$work/install.log"; fail "installing the package"; }
ok "installed with apt-get (dependencies resolved)"
for file in /usr/bin/corvaneboot /usr/bin/corvaneboot-cli /usr/bin/corvaneboot-stamp \
  /usr/bin/nimbara-demo /usr/bin/corvane-server /usr/lib/systemd/system/corvane-server.service \
  /etc/corvane/corvane-server.conf /usr/share/applications/corvaneboot.desktop \
  /usr/share/icons/hicolor/64x64/apps/corvaneboot.png /usr/share/man/man8/corvane-server.8; do
  [ -e "$file" ] || fail "missing $file"
done
ok "programs, unit, settings, .desktop file, icon and man pages in place"
dpkg-query -W -f='${Conffiles}\n' "$package" | grep -q /etc/corvane/corvane-server.conf ||
  fail "the settings are no conffile"
ok "/etc/corvane/corvane-server.conf is a conffile"

# 3. The unit.
unit=/usr/lib/systemd/system/corvane-server.service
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

/usr/bin/corvane-server --config /etc/corvane/corvane-server.conf --check-config >/dev/null 2>&1 ||
  fail "corvane-server --check-config refuses the packaged settings"
ok "corvane-server --check-config takes the packaged settings"

# 4. The server with the unit's command line, as an unprivileged user with a
# notification socket, on a free port of 127.0.0.1 instead of the packaged
# 0.0.0.0:8080.
exec_start=$(sed -n 's/^ExecStart=//p' "$unit")
[ -n "$exec_start" ] || fail "no ExecStart in the unit"
echo "   ExecStart: $exec_start"
incomplete=""
if ! /usr/bin/corvane-server --help | grep -q -- --config; then
  # A server from before configuration files: the rest of the checks run
  # with the published folder as an option, and the check is not passed.
  incomplete="this corvane-server has no --config: ran '--root /srv/corvane' instead of the unit's command line"
  echo "   NOT CHECKED: $incomplete"
  exec_start="/usr/bin/corvane-server --root /srv/corvane"
fi
created_srv=/srv/corvane
$sudo install -d -m 755 /srv/corvane/_WEBPATH/CorvanePage
$sudo install -m 755 /usr/bin/nimbara-demo /srv/corvane/_WEBPATH/CorvanePage/Nimbara.exe
port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
python3 - "$work/notify" >"$work/notify.log" 2>&1 <<'EOF' &
import socket, sys
s = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
s.bind(sys.argv[1])
s.settimeout(20)
print(s.recv(4096).decode(), flush=True)
EOF
notify_pid=$!
for _ in $(seq 250); do [ -S "$work/notify" ] && break; sleep 0.02; done
chmod 777 "$work" && chmod 666 "$work/notify"
# shellcheck disable=SC2086  # the unit's command line splits on blanks
NOTIFY_SOCKET="$work/notify" setpriv --reuid=65534 --regid=65534 --clear-groups \
  $exec_start --listen "127.0.0.1:$port" 2>"$work/server.log" &
server_pid=$!
wait "$notify_pid" || true
grep -q "READY=1" "$work/notify.log" || { cat "$work/server.log"; fail "no READY=1 from the server"; }
ok "the server reported READY=1 ($(grep STATUS "$work/notify.log"))"
grep -q "cannot\|error" "$work/server.log" && { cat "$work/server.log"; fail "server log"; }
[ "$(ps -o uid= -p "$server_pid" | tr -d ' ')" = 65534 ] || fail "the server does not run as uid 65534"
ok "the server runs as uid 65534"

home="$work/home"
mkdir -p "$home"
HOME="$home" /usr/bin/corvaneboot-cli "127.0.0.1\$$port\$*DIR*$home\$1\$C001\$demo\$pw\$" \
  >"$work/cli.out" 2>"$work/cli.err" || { cat "$work/cli.err"; fail "corvaneboot-cli"; }
cmp -s /usr/bin/nimbara-demo "$home/CorvaneBoot/127.0.0.1/CorvaneWeb/Nimbara.exe" ||
  fail "the downloaded browser differs"
ok "installed corvaneboot-cli downloaded and started the browser through it"
kill -TERM "$server_pid"
wait "$server_pid" && status=0 || status=$?
server_pid=""
[ "$status" -eq 0 ] || fail "the server exited with $status on SIGTERM"
ok "SIGTERM: the server stopped with status 0"
if [ -n "$systemd_running" ]; then
  $sudo systemctl start corvane-server.service
  systemctl is-active corvane-server.service || fail "the unit does not run"
  $sudo systemctl stop corvane-server.service
  ok "systemctl start/stop"
fi

# 5. The man page.
man -w corvane-server | grep -q /usr/share/man/man8/corvane-server.8 || fail "man -w corvane-server"
MANWIDTH=80 man -P cat corvane-server 2>/dev/null | grep -q "corvane-server - publish" ||
  fail "man corvane-server"
ok "man corvane-server: $(man -w corvane-server)"

# 6. Removal and purge.
if [ -n "$created_srv" ]; then $sudo rm -rf "$created_srv"; created_srv=""; fi
$sudo dpkg -r "$package" >/dev/null
[ -e /usr/bin/corvane-server ] && fail "dpkg -r left the programs"
[ -e "$unit" ] && fail "dpkg -r left the unit"
[ -e /etc/corvane/corvane-server.conf ] || fail "dpkg -r removed the settings (they are kept until purge)"
ok "dpkg -r: programs, unit, man pages gone; the settings kept"
$sudo dpkg --purge "$package" >/dev/null
snapshot >"$work/after"
if ! diff "$work/before" "$work/after" >"$work/diff"; then
  cat "$work/diff"
  fail "the purge left differences (above)"
fi
ok "dpkg --purge: ${#watched[@]} folders as before ($(wc -l <"$work/after") entries compared)"
if [ -n "$incomplete" ]; then
  echo "package check incomplete: $incomplete"
  exit 1
fi
echo "package check passed"
