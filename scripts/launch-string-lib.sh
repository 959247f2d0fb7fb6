# shellcheck shell=bash
# A shell function that checks the launch string the demo browser recorded
# beside itself (Nimbara.exe.arg) when a Windows launcher started it under
# wine; sourced by scripts/windows-end-to-end.sh and
# scripts/windows-window-test.sh.
#
#   launch_string_check ARG_FILE PORT BASE PROGRAM FAIL
#       decodes ARG_FILE (eleven KEY=value entries, the values in base64 but
#       CORVANEBOOT's) into the array launch_string and compares it value by
#       value with what a launcher started as PROGRAM (a file of the current
#       folder) with the parameters 127.0.0.1$PORT$*DIR*BASE$1$C001$使用者$pw$
#       hands on; every difference is reported through the function FAIL.

declare -A launch_string=()

launch_string_check() {
  local arg_file=$1 port=$2 base=$3 program=$4 fail=$5 entry key value parent
  local -a entries
  launch_string=()
  IFS=',' read -r -a entries <"$arg_file" || true  # no closing line break
  [ "${#entries[@]}" -eq 11 ] || "$fail" "launch string has ${#entries[@]} entries"
  for entry in "${entries[@]}"; do
    key=${entry%%=*} value=${entry#*=}
    if [ "$key" = CORVANEBOOT ]; then
      launch_string[$key]=$value
    else
      launch_string[$key]=$(printf '%s' "$value" | base64 -d)
    fi
  done
  parent=$(winepath -w "$PWD/$program" 2>/dev/null || echo "Z:${PWD//\//\\}\\$program")
  local -A want=(
    [CORVANEBOOT]=TRUE [BASE]=127.0.0.1 [PORT]=$port [LOGINTYPE]=1 [CM_NO]=C001
    [LOGINID]=使用者 [LOGINPASW]=pw [CORVANEWEBDIR]="$base\\CorvaneBoot\\127.0.0.1\\CorvaneWeb"
    [PARENT_EXENAME]=$parent [PROXY_TYPE]=0)
  for key in "${!want[@]}"; do
    [ "${launch_string[$key]-}" = "${want[$key]}" ] ||
      "$fail" "launch string: $key is \"${launch_string[$key]-}\", expected \"${want[$key]}\""
  done
  return 0
}
