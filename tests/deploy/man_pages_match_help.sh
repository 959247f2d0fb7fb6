#!/usr/bin/env bash
# Each program's manual page against its --help: every option and every exit
# status --help names is in the page, and every option of the page's OPTIONS
# section and every exit status of its EXIT STATUS section is in --help.
#   man_pages_match_help.sh BIN-DIR MAN-DIR
set -euo pipefail
export LC_ALL=C
bin=$1
man_dir=$2

options() { grep -oE -- '(^|[][ ,(|])--?[A-Za-z][A-Za-z0-9-]*' | sed -E 's/^[^-]//' | sort -u; }
numbers() { grep -oE '(^|[^0-9A-Za-z.-])[0-9]+([^0-9A-Za-z.-]|$)' | grep -oE '[0-9]+' | sort -u; }
# The lines of a rendered page's section (its heading stands at column 0).
section() { awk -v name="$1" '/^[A-Z][A-Z ]*$/ { on = ($0 == name); next } on'; }
# The help's exit status paragraph: from "Exit status" to a blank line.
exit_paragraph() { awk '/^Exit status/ { on = 1 } on && /^$/ { exit } on'; }
differ() {  # what, list only here, list only there
  [ -z "$2$3" ] && return 0
  echo "$program: $1"
  [ -n "$2" ] && echo "  in --help only: $(echo "$2" | tr '\n' ' ')"
  [ -n "$3" ] && echo "  in the manual page only: $(echo "$3" | tr '\n' ' ')"
  return 1
}

status=0
for program in corvaneboot corvaneboot-cli corvaneboot-stamp corvaneboot-sign corvane-server \
  nimbara-demo; do
  page=$(ls "$man_dir/$program".[18])
  help=$(QT_QPA_PLATFORM=offscreen "$bin/$program" --help)
  text=$(LC_ALL=C.UTF-8 MANWIDTH=400 man -l "$page" 2>/dev/null | sed 's/‐/-/g; s/−/-/g')
  help_options=$(options <<<"$help")
  help_statuses=$(exit_paragraph <<<"$help" | numbers)
  [ -n "$help_statuses" ] || { echo "$program: --help names no exit status"; status=1; }
  differ "options" "$(comm -23 <(echo "$help_options") <(options <<<"$text"))" \
    "$(comm -13 <(echo "$help_options") <(section OPTIONS <<<"$text" | options))" || status=1
  differ "exit statuses" \
    "$(comm -23 <(echo "$help_statuses") <(section "EXIT STATUS" <<<"$text" | numbers))" \
    "$(comm -13 <(echo "$help_statuses") <(section "EXIT STATUS" <<<"$text" | numbers))" ||
    status=1
done
[ "$status" -eq 0 ] && echo "manual pages and --help agree"
exit "$status"
