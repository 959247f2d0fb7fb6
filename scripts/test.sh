#!/usr/bin/env bash
# Checks the sources (scripts/lint.sh), builds everything with warnings as
# errors and runs the whole test suite,
# the fuzz targets for a few seconds each,
# then the Windows stage (scripts/test-windows.sh).
# The link tests also run under ThreadSanitizer in a second build
# (build-tsan/).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/lint.sh
bash scripts/build.sh -DCORVANE_WERROR=ON
ctest --test-dir build --output-on-failure -j2 --timeout 600
if [ -f tests/net/CMakeLists.txt ]; then
  cmake -S . -B build-tsan -G Ninja -DCORVANE_SANITIZE=thread -DCMAKE_BUILD_TYPE=Debug \
    -DCORVANE_WERROR=ON >/dev/null
  cmake --build build-tsan --target net_tests corvane-server
  TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1" \
    ctest --test-dir build-tsan --output-on-failure -j2 -L net --timeout 600
fi

# The fuzz targets, a few seconds each, in a Clang build of the fuzz preset
# (every library instrumented). About a minute and a half in all, builds
# included when nothing changed.
if [ -f tests/fuzz/CMakeLists.txt ] && command -v clang++ >/dev/null 2>&1; then
  cmake --preset fuzz >/dev/null
  cmake --build build-fuzz -j2 --target answer_reader_fuzz unpack_stream_fuzz \
    wire_decoding_fuzz request_decoder_fuzz launch_params_fuzz file_time_fuzz
  ctest --test-dir build-fuzz --output-on-failure -j2 -L fuzz --timeout 60
fi

# The Windows programs: cross-built with MinGW-w64 and run under wine against
# the Linux reference server (scripts/test-windows.sh prints each step's time).
bash scripts/test-windows.sh
