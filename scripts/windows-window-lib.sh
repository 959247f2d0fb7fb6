# shellcheck shell=bash
# Shell functions for running corvaneboot.exe's window under Xvfb and wine;
# sourced by scripts/windows-window-test.sh and scripts/screenshot-windows.sh.
#
#   window_xvfb_start LOGFILE    starts Xvfb on a free display, exports DISPLAY
#                                and sets window_xvfb_pid (the caller stops it)
#   window_prefix_prepare WINE   readies the wine prefix in $WINEPREFIX for the
#                                window: a Ming face in its Fonts folder (the
#                                window's Chinese texts), the same face linked
#                                behind the caption font, and window frames
#                                drawn and managed by wine itself (there is
#                                no window manager), so the caption and close
#                                box show
#   window_find                  the launcher's window while it is shown, or empty
#   window_click_client X Y      a left click at client point X,Y of it
#   window_click_close           a left click on its close box

window_caption='澄嶺資訊系統啟動程式'
window_xvfb_pid=

window_xvfb_start() {
  local display='' n
  for n in $(seq 90 160); do
    if [ ! -e "/tmp/.X$n-lock" ] && [ ! -e "/tmp/.X11-unix/X$n" ]; then display=:$n; break; fi
  done
  [ -n "$display" ] || { echo "window: no free display number" >&2; return 1; }
  Xvfb "$display" -screen 0 800x600x24 -nolisten tcp >"$1" 2>&1 &
  # shellcheck disable=SC2034  # read by the scripts that source this file
  window_xvfb_pid=$!
  for _ in $(seq 50); do
    xwininfo -display "$display" -root >/dev/null 2>&1 && break
    sleep 0.1
  done
  export DISPLAY=$display
}

window_prefix_prepare() {
  local wine=$1 fonts="$WINEPREFIX/drive_c/windows/Fonts"
  mkdir -p "$fonts"
  cp /usr/share/fonts/truetype/arphic/uming.ttc "$fonts/"
  # The caption buttons' symbols (Debian's fonts-wine).
  [ ! -f /usr/share/wine/fonts/marlett.ttf ] || cp /usr/share/wine/fonts/marlett.ttf "$fonts/"
  "$wine" reg add 'HKCU\Software\Wine\X11 Driver' /v Decorated /d N /f >/dev/null 2>&1
  # Windows that no window manager manages: otherwise wine waits 2 s for the
  # absent manager each time a window is hidden or destroyed.
  "$wine" reg add 'HKCU\Software\Wine\X11 Driver' /v Managed /d N /f >/dev/null 2>&1
  "$wine" reg add 'HKLM\Software\Microsoft\Windows NT\CurrentVersion\FontLink\SystemLink' \
    /v Tahoma /t REG_MULTI_SZ /d 'uming.ttc,AR PL UMing TW' /f >/dev/null 2>&1
  # Settings and fonts are read when the prefix's processes start.
  "${wine%64}server64" -k 2>/dev/null || wineserver -k 2>/dev/null || true
}

window_find() {
  xdotool search --onlyvisible --name "^$window_caption\$" 2>/dev/null | head -n 1 || true
}

# The frame wine draws around the 450 x 177 client area: equal borders left,
# right and below, the caption above.
window_click_client() {
  # shellcheck disable=SC2034  # all set by the eval below; SCREEN and WINDOW unused
  local id X Y WIDTH HEIGHT SCREEN WINDOW border
  id=$(window_find)
  [ -n "$id" ] || return 1
  eval "$(xdotool getwindowgeometry --shell "$id")"
  border=$(((WIDTH - 450) / 2))
  xdotool mousemove $((X + border + $1)) $((Y + HEIGHT - border - 177 + $2)) click 1
}

window_click_close() {
  # shellcheck disable=SC2034  # all set by the eval below; SCREEN and WINDOW unused
  local id X Y WIDTH HEIGHT SCREEN WINDOW
  id=$(window_find)
  [ -n "$id" ] || return 1
  eval "$(xdotool getwindowgeometry --shell "$id")"
  xdotool mousemove $((X + WIDTH - 14)) $((Y + 11)) click 1
}
