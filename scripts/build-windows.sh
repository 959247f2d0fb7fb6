#!/usr/bin/env bash
# Installs what is missing, then cross-builds the Windows programs with
# MinGW-w64 into build-windows/bin/: corvaneboot.exe (the window),
# corvaneboot-cli.exe, corvaneboot-stamp.exe, nimbara-demo.exe and the
# Windows test programs. Every program is linked statically and is checked
# to import system DLLs only. Extra arguments go to the CMake configure step.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
cmake -S . -B build-windows -G Ninja --no-warn-unused-cli \
  -DCMAKE_TOOLCHAIN_FILE=cmake/toolchain-mingw64.cmake \
  -DCMAKE_BUILD_TYPE=Release "$@" >/dev/null
nice cmake --build build-windows -j"${CORVANE_JOBS:-2}"

# A program that needs a DLL of ours (or of the compiler's runtime) would not
# start on a bare Windows.
system_dlls='^(kernel32|user32|gdi32|advapi32|shell32|ole32|oleaut32|comctl32|comdlg32|wininet|bcrypt|psapi|ws2_32|msvcrt|ucrtbase|shlwapi|uxtheme|msimg32|version|api-ms-win-.*)\.dll$'
status=0
for exe in build-windows/bin/*.exe; do
  while read -r dll; do
    if ! echo "$dll" | tr '[:upper:]' '[:lower:]' | grep -Eq "$system_dlls"; then
      echo "build-windows: $exe imports $dll, which is not a system DLL" >&2
      status=1
    fi
  done < <(x86_64-w64-mingw32-objdump -p "$exe" | sed -n 's/^\s*DLL Name: //p')
done
exit $status
