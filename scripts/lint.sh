#!/usr/bin/env bash
# The house's source checks, run by scripts/test.sh before anything is built:
# every C++ file git tracks must be clang-format clean (.clang-format).
# Prints the files that are not, with their first differences, and fails.
# Mend with: clang-format -i FILE
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh

status=0
report=$(git ls-files -z -- '*.cpp' '*.h' |
  xargs -0 -n 40 -P 2 clang-format --dry-run --Werror 2>&1) || status=$?
if [ "$status" -ne 0 ]; then
  echo "lint: not clang-format clean (mend with clang-format -i FILE):" >&2
  printf '%s\n' "$report" | grep -E '^[^ ]+:[0-9]+:[0-9]+: error' | cut -d: -f1 | sort -u | sed 's/^/  /' >&2
  printf '%s\n' "$report" | head -30 >&2
  exit 1
fi
echo "lint: all $(git ls-files -- '*.cpp' '*.h' | wc -l) C++ files are clang-format clean"
