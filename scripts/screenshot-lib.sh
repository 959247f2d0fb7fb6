# shellcheck shell=bash
# Shell functions that take the launcher's window as a picture with
# ImageMagick's import; sourced by scripts/screenshot.sh and
# scripts/screenshot-windows.sh. WINDOW names a function that prints the
# window's id while it is shown (nothing otherwise); LAUNCHER_OUT is the
# launcher's output, printed when no picture could be taken.
#
#   shot_after_failure LOG TRIES WINDOW OUTPUT LAUNCHER_OUT
#       waits up to TRIES tenths of a second until the launcher's log (the
#       file the function named LOG prints) holds a failure, then takes the
#       window into OUTPUT.
#   shot_during_download WINDOW LAUNCHER TRIES WORK OUTPUT LAUNCHER_OUT
#       takes the window every 0.4 s (at most TRIES times) into WORK while it
#       is shown and the process LAUNCHER runs; the picture from the middle
#       of those taken goes to OUTPUT.

shot_after_failure() {
  local log_of=$1 tries=$2 window_of=$3 output=$4 launcher_out=$5 log id
  for _ in $(seq "$tries"); do
    log=$("$log_of")
    [ -n "$log" ] && grep -q 'failure:' "$log" 2>/dev/null && break
    sleep 0.1
  done
  sleep 0.5
  id=$("$window_of")
  [ -n "$id" ] || { echo "screenshot: no window after the failure" >&2; cat "$launcher_out" >&2; return 1; }
  mkdir -p "$(dirname "$output")"
  import -window "$id" "$output"
  echo "screenshot: $output (after the failure)"
}

shot_during_download() {
  local window_of=$1 launcher=$2 tries=$3 work=$4 output=$5 launcher_out=$6 taken=0 id
  for _ in $(seq "$tries"); do
    sleep 0.4
    id=$("$window_of")
    [ -n "$id" ] || { [ "$taken" -gt 0 ] && break; continue; }
    # A picture counts only when the window was still up after it.
    if import -window "$id" "$work/shot.png" 2>/dev/null && [ -n "$("$window_of")" ]; then
      taken=$((taken + 1))
      mv "$work/shot.png" "$work/shot-$taken.png"
    fi
    kill -0 "$launcher" 2>/dev/null || break
  done
  if [ "$taken" -eq 0 ]; then
    echo "screenshot: the window was never captured" >&2
    cat "$launcher_out" >&2
    return 1
  fi
  mkdir -p "$(dirname "$output")"
  cp "$work/shot-$(((taken + 1) / 2)).png" "$output"
  echo "screenshot: $output (picture $(((taken + 1) / 2)) of $taken)"
}
