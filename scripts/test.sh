#!/usr/bin/env bash
# The whole test suite, in stages, each printing how long it took:
#   lint           clang-format over every tracked C++ file (scripts/lint.sh)
#   build, tests   everything built with warnings as errors (build/), every
#                  CTest suite
#   thread-safety  a Clang build of the libraries and programs with
#                  -Wthread-safety -Werror (build-tsa/): a member marked
#                  GUARDED_BY touched without its mutex fails here
#   tsan           every suite under ThreadSanitizer (build-tsan/)
#   asan           every suite under AddressSanitizer and
#                  UndefinedBehaviorSanitizer, leaks included (build-asan/)
#   fuzz           the fuzz targets a few seconds each (build-fuzz/)
#   windows        the MinGW-w64 build under wine (scripts/test-windows.sh)
# The builds go through ccache when it is installed. Every build directory is
# the script's own; a developer's build/ is reused.
set -euo pipefail
cd "$(dirname "$0")/.."

launcher=()
if command -v ccache >/dev/null 2>&1; then
  launcher=(-DCMAKE_C_COMPILER_LAUNCHER=ccache -DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
fi

script_start=$(date +%s)
stage_start=0
stage() {
  stage_start=$(date +%s)
  echo "== stage: $1"
}
stage_done() {
  local now
  now=$(date +%s)
  echo "== stage: $1 done in $((now - stage_start)) s (total $((now - script_start)) s)"
}

stage lint
bash scripts/lint.sh
stage_done lint

stage "build and tests"
bash scripts/build.sh -DCORVANE_WERROR=ON "${launcher[@]}"
ctest --test-dir build --output-on-failure -j2 --timeout 600
stage_done "build and tests"

if command -v clang++ >/dev/null 2>&1; then
  stage thread-safety
  CC=clang CXX=clang++ cmake -S . -B build-tsa -G Ninja -DCMAKE_BUILD_TYPE=Debug \
    -DCORVANE_THREAD_SAFETY=ON -DCORVANE_WERROR=ON "${launcher[@]}" >/dev/null
  cmake --build build-tsa -j2 --target corvane-server corvaneboot corvaneboot-cli \
    corvaneboot-sign corvaneboot-stamp nimbara-demo
  stage_done thread-safety
fi

# Tests left out under a sanitizer, each with its reason:
#   the Qt window (TSan only: MainFormTest, WindowDownloadTest and the
#   LauncherProcessTest cases that run the window program: Window*,
#   Stamped*, LauncherSetting*)
#                       Qt's libraries are not instrumented, so the sanitizer
#                       cannot see the locking of Qt's own threads (its
#                       thread pool) and reports races inside Qt that are
#                       none. The ui suite's other tests (the start
#                       sequence, the terminal program) run.
#   DecodingBombTest.*InBoundedMemory
#                       they measure the process's peak resident memory,
#                       which the sanitizers' shadow memory and quarantine
#                       inflate. (AnswerMemoryTest skips itself under a
#                       sanitizer for the same reason.)
left_out='DecodingBombTest\..*InBoundedMemory'
qt_window='MainFormTest\.|WindowDownloadTest\.|LauncherProcessTest\.(Window|Stamped|LauncherSetting)'

stage tsan
cmake -S . -B build-tsan -G Ninja -DCORVANE_SANITIZE=thread -DCMAKE_BUILD_TYPE=Debug \
  -DCORVANE_WERROR=ON "${launcher[@]}" >/dev/null
cmake --build build-tsan -j2
TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1" \
  ctest --test-dir build-tsan --output-on-failure -j2 --timeout 900 -LE fuzz \
  -E "$left_out|$qt_window"
stage_done tsan

stage asan
cmake -S . -B build-asan -G Ninja -DCORVANE_SANITIZE=address -DCMAKE_BUILD_TYPE=Debug \
  -DCORVANE_WERROR=ON "${launcher[@]}" >/dev/null
cmake --build build-asan -j2
ASAN_OPTIONS="detect_leaks=1 abort_on_error=1 strict_string_checks=1 detect_stack_use_after_return=1" \
  LSAN_OPTIONS="suppressions=$PWD/scripts/lsan.supp print_suppressions=0" \
  UBSAN_OPTIONS="print_stacktrace=1 halt_on_error=1" \
  ctest --test-dir build-asan --output-on-failure -j2 --timeout 900 -LE fuzz \
  -E "$left_out"
stage_done asan

# The fuzz targets, a few seconds each, in a Clang build of the fuzz preset
# (every library instrumented). Long runs: scripts/fuzz.sh.
if [ -f tests/fuzz/CMakeLists.txt ] && command -v clang++ >/dev/null 2>&1; then
  stage fuzz
  cmake --preset fuzz "${launcher[@]}" >/dev/null
  cmake --build build-fuzz -j2 --target answer_reader_fuzz unpack_stream_fuzz \
    wire_decoding_fuzz request_decoder_fuzz server_config_fuzz launch_params_fuzz file_time_fuzz
  ctest --test-dir build-fuzz --output-on-failure -j2 -L fuzz --timeout 60
  stage_done fuzz
fi

# The Windows programs: cross-built with MinGW-w64 and run under wine against
# the Linux reference server (scripts/test-windows.sh prints each step's time).
stage windows
bash scripts/test-windows.sh
stage_done windows
echo "== all stages passed in $(($(date +%s) - script_start)) s"
