#!/usr/bin/env bash
# The house's source checks, run by scripts/test.sh before anything is built:
#  1. every C++ file git tracks must be clang-format clean (.clang-format);
#     prints the files that are not, with their first differences, and fails.
#     Mend with: clang-format -i FILE
#  2. clang-tidy (.clang-tidy) over the project's own sources in src/,
#     server/ and tools/: any finding fails. It reads the compile commands of
#     a build directory of its own, build-lint/ (configured here; the Qt
#     window's generated moc files are built so its sources parse).
#     The Windows-only *_win32.cpp files are not in that Linux compile
#     database, so clang-tidy does not see them; the MinGW build with
#     CORVANE_WERROR=ON (scripts/build-windows.sh) checks their warnings.
#     Tests and benchmarks are left out: they double the time and hold test
#     scaffolding, not shipped code.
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

tidy_start=$(date +%s)
lint_dir=build-lint
launcher=()
if command -v ccache > /dev/null; then
  launcher=(-DCMAKE_C_COMPILER_LAUNCHER=ccache -DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
fi
# AUTOGEN_ORIGIN_DEPENDS off: the moc step does not wait for the libraries
# the window links.
mkdir -p "$lint_dir"
log="$lint_dir/lint.log"
cmake -S . -B "$lint_dir" -G Ninja -DCMAKE_EXPORT_COMPILE_COMMANDS=ON \
  -DCMAKE_AUTOGEN_ORIGIN_DEPENDS=OFF "${launcher[@]}" > "$log" 2>&1 ||
  { cat "$log" >&2; echo "lint: cannot configure $lint_dir" >&2; exit 1; }
cmake --build "$lint_dir" --target corvane_window_autogen -j 2 >> "$log" 2>&1 ||
  { tail -30 "$log" >&2; echo "lint: cannot build the generated files" >&2; exit 1; }
files=$(git ls-files -- 'src/*.cpp' 'server/*.cpp' 'tools/*.cpp' | grep -v '_win32\.cpp$' | wc -l)
status=0
report=$(run-clang-tidy -p "$lint_dir" -j 2 -quiet "$PWD/(src|server|tools)/" 2>&1) || status=$?
seconds=$(($(date +%s) - tidy_start))
if [ "$status" -ne 0 ]; then
  echo "lint: clang-tidy findings (.clang-tidy; ${seconds}s):" >&2
  printf '%s\n' "$report" | sed 's/\x1b\[[0-9;]*m//g' | grep -E -A3 '(warning|error): ' |
    head -80 >&2
  exit 1
fi
echo "lint: clang-tidy clean over $files files of src/, server/, tools/ (${seconds}s)"
