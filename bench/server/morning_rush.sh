#!/usr/bin/env bash
# The morning rush: many launchers, each its own corvaneboot-cli process with
# its own browser folder, released together, all bringing a large
# browser up to date from one corvane-server; next to the same number of curl
# processes fetching the same file from nginx. Figures, not assertions.
#
#   bash bench/server/morning_rush.sh [--clients N] [--file-mib M]
#        [--build DIR] [--server-args "ARGS..."] [--gzip]
#
# Prints one table: the time until the last client finished, how many ended
# with a copy identical to the published file, the server's peak memory
# (VmHWM) and CPU time (for nginx: summed over its processes; with --gzip the
# nginx rows count from the start of the plain run). Every server runs on a free
# port of 127.0.0.1 and is stopped at the end; all files live in a temporary
# folder that is removed.
set -euo pipefail
cd "$(dirname "$0")/../.."

clients=200
file_mib=64
build=build
server_args=""
gzip=""
while [ $# -gt 0 ]; do
  case "$1" in
    --clients) clients=$2; shift 2 ;;
    --file-mib) file_mib=$2; shift 2 ;;
    --build) build=$2; shift 2 ;;
    --server-args) server_args=$2; shift 2 ;;
    --gzip) gzip=1; shift ;;
    *) echo "usage: $0 [--clients N] [--file-mib M] [--build DIR] [--server-args ARGS] [--gzip]" >&2
       exit 2 ;;
  esac
done
bin=$(realpath "$build/bin")
for program in corvane-server corvaneboot-cli; do
  [ -x "$bin/$program" ] || { echo "missing $bin/$program (build it first)" >&2; exit 1; }
done

dir=$(mktemp -d "${TMPDIR:-/tmp}/corvane-rush-XXXXXX")
chmod 755 "$dir"  # nginx started by root serves through unprivileged workers
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
  rm -rf "$dir"
}
trap cleanup EXIT

free_port() {
  python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'
}
wait_listening() {
  for _ in $(seq 500); do
    if (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null; then return 0; fi
    sleep 0.02
  done
  echo "nothing listens on port $1" >&2
  exit 1
}
peak_kib() { awk '/^VmHWM:/ {print $2}' "/proc/$1/status"; }
# CPU seconds (user + system) a process has used so far.
cpu_seconds() {
  awk -v hz="$(getconf CLK_TCK)" '{ sub(/^.*\) /, ""); printf "%.1f", ($12 + $13) / hz }' "/proc/$1/stat"
}

# The browser: a script that records its argument and ends, followed by the
# machine's own libraries up to the size (deterministic for one machine).
browser="$dir/Nimbara.exe"
{
  printf '#!/bin/sh\nprintf "%%s" "$1" > "$0.arg"\nexit 0\n'
  find /usr/lib/x86_64-linux-gnu -maxdepth 1 -type f -name '*.so*' -size +4k -print0 |
    sort -z | xargs -0 cat
} 2>/dev/null | head -c $((file_mib * 1048576)) >"$browser" || true
mkdir -p "$dir/root/_WEBPATH/CorvanePage" "$dir/www"
cp "$browser" "$dir/root/_WEBPATH/CorvanePage/Nimbara.exe"
cp "$browser" "$dir/www/Nimbara.exe"
chmod 644 "$dir/www/Nimbara.exe"
size=$(stat -c %s "$browser")

# Starts `clients` copies of the command run by $1 (a function taking the
# client number) at once: each process is forked first and waits on a FIFO,
# then all are released together, so that the start is not spread by forking
# on a loaded machine. Each writes "<exit status> <start> <end>" to
# $dir/done/<n>. Sets start_time (the release).
run_clients() {
  local make_command=$1
  local client_pids=()
  rm -rf "$dir/done" && mkdir "$dir/done"
  rm -f "$dir/go" && mkfifo "$dir/go"
  for n in $(seq "$clients"); do
    (
      set +e
      read -r _ <"$dir/go"
      started=$EPOCHREALTIME
      "$make_command" "$n"
      echo "$? $started $EPOCHREALTIME" >"$dir/done/$n"
    ) &
    client_pids+=($!)
  done
  sleep 1
  exec 3>"$dir/go"
  start_time=$EPOCHREALTIME
  exec 3>&-
  wait "${client_pids[@]}"
}
# Prints "<seconds until the last ended> <clients with status 0> <seconds
# until the last started>".
summarise() {
  cat "$dir"/done/* | awk -v start="$start_time" \
    '{ if ($3 - start > last) last = $3 - start; if ($2 - start > spread) spread = $2 - start;
       if ($1 == 0) ok++ }
     END { printf "%.1f %d %.2f\n", last, ok, spread }'
}
# Counts the copies $1/<n>/<path $2> identical to the published browser.
identical() {
  local count=0
  for n in $(seq "$clients"); do
    if cmp -s "$browser" "$1/$n/$2"; then count=$((count + 1)); fi
  done
  echo "$count"
}

echo "file: $((size / 1048576)) MiB of the machine's libraries; $clients clients; $(nproc) cores;" \
  "load average at start: $(cut -d' ' -f1-3 /proc/loadavg)"
printf '%-44s %10s %8s %10s %12s %10s %10s\n' "run" "last done" "status 0" "identical" \
  "peak memory" "server cpu" "last start"

# corvane-server and the launchers.
port=$(free_port)
# shellcheck disable=SC2086  # the extra server options split on blanks
"$bin/corvane-server" --root "$dir/root" --listen "127.0.0.1:$port" --quiet $server_args \
  2>"$dir/server.log" &
server_pid=$!
pids+=("$server_pid")
wait_listening "$port"
for n in $(seq "$clients"); do mkdir -p "$dir/launchers/$n" "$dir/curl/$n"; done
launch() {
  local home="$dir/launchers/$1"
  HOME="$home" "$bin/corvaneboot-cli" "127.0.0.1\$$port\$*DIR*$home\$1\$C001\$demo\$pw\$" \
    >/dev/null 2>"$home/err" </dev/null
}
launcher_row() {
  read -r last ok spread < <(summarise)
  same=$(identical "$dir/launchers" CorvaneBoot/127.0.0.1/CorvaneWeb/Nimbara.exe)
  printf '%-44s %9.1fs %8d %10d %8d MiB %9ss %9.2fs\n' "$1" "$last" "$ok" "$same" \
    $(($(peak_kib "$server_pid") / 1024)) "$(cpu_seconds "$server_pid")" "$spread"
  if [ "$ok" -ne "$clients" ]; then
    echo "  first failure:"; grep -l . "$dir"/launchers/*/err | head -1 | xargs cat | sed 's/^/    /'
  fi
  rm -f "$dir"/launchers/*/CorvaneBoot/127.0.0.1/CorvaneWeb/Nimbara.exe.arg
}
run_clients launch
launcher_row "corvane-server + corvaneboot-cli, first copy"
# The next version: one byte changed in every 32nd piece of 512 KiB, a new
# write time. Each launcher confirms the other pieces by digest.
python3 - "$browser" <<'PY'
import sys
with open(sys.argv[1], "r+b") as f:
    size = f.seek(0, 2)
    for offset in range(100 + 3 * 524288, size, 32 * 524288):
        f.seek(offset)
        byte = f.read(1)
        f.seek(offset)
        f.write(bytes([byte[0] ^ 0x5A]))
PY
cp "$browser" "$dir/root/_WEBPATH/CorvanePage/Nimbara.exe.new"
mv "$dir/root/_WEBPATH/CorvanePage/Nimbara.exe.new" "$dir/root/_WEBPATH/CorvanePage/Nimbara.exe"
cp "$browser" "$dir/www/Nimbara.exe"
run_clients launch
launcher_row "  the same launchers, update: 1/32 changed"
echo "  (server figures are totals since its start) server options: ${server_args:-(defaults)}"
kill "$server_pid"; wait "$server_pid" || true
rm -rf "$dir/launchers"

# nginx and curl: the plain file; with --gzip also compressed at the level the
# server packs at (nginx compresses every answer anew: slow for large runs).
nginx_port=$(free_port)
cat >"$dir/nginx.conf" <<EOF
daemon off;
master_process on;
worker_processes auto;
pid $dir/nginx.pid;
error_log $dir/nginx-error.log;
events { worker_connections 4096; }
http {
  access_log off;
  client_body_temp_path $dir/nginx-body;
  proxy_temp_path $dir/nginx-proxy;
  fastcgi_temp_path $dir/nginx-fastcgi;
  uwsgi_temp_path $dir/nginx-uwsgi;
  scgi_temp_path $dir/nginx-scgi;
  default_type application/octet-stream;
  sendfile on;
  server {
    listen 127.0.0.1:$nginx_port;
    root $dir/www;
    gzip on; gzip_comp_level 6; gzip_types *; gzip_min_length 0; gzip_http_version 1.0;
  }
}
EOF
/usr/sbin/nginx -p "$dir" -c "$dir/nginx.conf" -e "$dir/nginx-error.log" 2>"$dir/nginx.err" &
nginx_pid=$!
pids+=("$nginx_pid")
wait_listening "$nginx_port"
nginx_peak() {
  local total=0
  for pid in $nginx_pid $(pgrep -P "$nginx_pid"); do total=$((total + $(peak_kib "$pid"))); done
  echo $((total / 1024))
}
nginx_cpu() {
  for pid in $nginx_pid $(pgrep -P "$nginx_pid"); do cpu_seconds "$pid"; echo; done |
    awk '{ total += $1 } END { printf "%.1f", total }'
}
fetch_plain() {
  curl -s -f -o "$dir/curl/$1/Nimbara.exe" "http://127.0.0.1:$nginx_port/Nimbara.exe"
}
fetch_gzip() {
  curl -s -f --compressed -o "$dir/curl/$1/Nimbara.exe" "http://127.0.0.1:$nginx_port/Nimbara.exe"
}
variants=(fetch_plain)
if [ -n "$gzip" ]; then variants+=(fetch_gzip); fi
for variant in "${variants[@]}"; do
  run_clients "$variant"
  read -r last ok spread < <(summarise)
  same=$(identical "$dir/curl" Nimbara.exe)
  label="nginx + curl, plain (sendfile)"
  if [ "$variant" = fetch_gzip ]; then label="nginx + curl --compressed, gzip level 6"; fi
  printf '%-44s %9.1fs %8d %10d %8d MiB %9ss %9.2fs\n' "$label" "$last" "$ok" "$same" \
    "$(nginx_peak)" "$(nginx_cpu)" "$spread"
  rm -f "$dir"/curl/*/Nimbara.exe
done
echo "load average at the end: $(cut -d' ' -f1-3 /proc/loadavg)"
