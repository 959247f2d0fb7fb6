# The Windows build (included by the top CMakeLists.txt when the target
# system is Windows): the floors of cmake/CorvaneSources.cmake with the
# *_win32.cpp platform files, the programs and the Windows test programs,
# all into build-windows/bin. The server stays a Linux program.

# -O2 as on Linux: at -O3 GCC 12 gives false -Wrestrict and
# -Wmaybe-uninitialized warnings inside the standard library.
set(CMAKE_C_FLAGS_RELEASE "-O2 -DNDEBUG")
set(CMAKE_CXX_FLAGS_RELEASE "-O2 -DNDEBUG")

find_package(Threads REQUIRED)
# zlib linked in (libz.a), not its DLL.
set(ZLIB_USE_STATIC_LIBS ON)
find_package(ZLIB REQUIRED)

include(cmake/CorvaneSources.cmake)

# Ed25519 verification (platform/publisher_crypto_win32.cpp): libgcrypt and
# the libgpg-error it needs, linked in from their .a files, not their DLLs
# (Debian's libgcrypt-mingw-w64-dev); libgpg-error uses Winsock.
find_library(CORVANE_GCRYPT_LIBRARY NAMES libgcrypt.a REQUIRED)
find_library(CORVANE_GPG_ERROR_LIBRARY NAMES libgpg-error.a REQUIRED)
target_link_libraries(corvane_platform PRIVATE ${CORVANE_GCRYPT_LIBRARY}
                                       ${CORVANE_GPG_ERROR_LIBRARY} ws2_32)
# Those .a files carry debug sections (3 MiB in every program); a release
# build of ours has none, so the programs are linked without them.
add_link_options($<$<CONFIG:Release>:LINKER:--strip-debug>)
set(_src ${CMAKE_CURRENT_SOURCE_DIR}/src)

# corvane_windows_program(<target> <description> [WINDOW]): gives the program
# a version resource (FileVersion and ProductVersion from the project
# version) and an application manifest (packaging/windows/): runs as the
# invoker, long paths, Common Controls 6, Windows 10 and 11; WINDOW adds
# per-monitor DPI awareness, for a program that scales its own window.
set(_version_parts ${PROJECT_VERSION_MAJOR} ${PROJECT_VERSION_MINOR})
foreach(_part PATCH TWEAK)
  if("${PROJECT_VERSION_${_part}}" STREQUAL "")
    list(APPEND _version_parts 0)
  else()
    list(APPEND _version_parts ${PROJECT_VERSION_${_part}})
  endif()
endforeach()
list(JOIN _version_parts "." CORVANE_RES_VERSION_DOTS)
list(JOIN _version_parts "," CORVANE_RES_VERSION_COMMAS)
function(corvane_windows_program target description)
  cmake_parse_arguments(ARG "WINDOW" "" "" ${ARGN})
  set(CORVANE_RES_NAME ${target})
  set(CORVANE_RES_FILE ${target}.exe)
  set(CORVANE_RES_DESCRIPTION "${description}")
  set(CORVANE_RES_DPI "")
  if(ARG_WINDOW)
    string(CONCAT CORVANE_RES_DPI "\n      <dpiAware xmlns=\"http://schemas.microsoft.com/SMI/2005/"
      "WindowsSettings\">true/pm</dpiAware>\n      <dpiAwareness xmlns=\"http://schemas."
      "microsoft.com/SMI/2016/WindowsSettings\">PerMonitorV2, PerMonitor</dpiAwareness>")
  endif()
  set(_dir ${CMAKE_BINARY_DIR}/resources/${target})
  set(CORVANE_RES_MANIFEST ${_dir}/${target}.manifest)
  configure_file(${PROJECT_SOURCE_DIR}/packaging/windows/program.manifest.in
                 ${CORVANE_RES_MANIFEST} @ONLY)
  configure_file(${PROJECT_SOURCE_DIR}/packaging/windows/program.rc.in ${_dir}/${target}.rc @ONLY)
  target_sources(${target} PRIVATE ${_dir}/${target}.rc)
  set_source_files_properties(${_dir}/${target}.rc TARGET_DIRECTORY ${target} PROPERTIES
    OBJECT_DEPENDS ${CORVANE_RES_MANIFEST})
endfunction()

add_executable(corvaneboot-cli ${_src}/ui/cli_main.cpp)
target_link_libraries(corvaneboot-cli PRIVATE corvane_cli)
corvane_windows_program(corvaneboot-cli "CorvaneBoot launcher for the console")

# Published as the server's Nimbara.exe by the tests and the demo.
add_executable(nimbara-demo ${_src}/ui/demo_browser_win32_main.cpp)
target_link_libraries(nimbara-demo PRIVATE corvane_pack)
corvane_windows_program(nimbara-demo "CorvaneBoot demo browser")

add_subdirectory(tools)
corvane_windows_program(corvaneboot-stamp "CorvaneBoot parameter stamper")

# The window. Its icon and background picture are made from the PNG and
# JPEG in resources/ by ImageMagick at build time, as an .ico and a plain
# 24-bit BMP that the resource compiler embeds and LoadImage reads on any
# Windows.
find_program(CORVANE_CONVERT convert REQUIRED)
set(_resources ${CMAKE_BINARY_DIR}/resources)
add_custom_command(OUTPUT ${_resources}/corvaneboot.ico ${_resources}/background.bmp
  COMMAND ${CMAKE_COMMAND} -E make_directory ${_resources}
  COMMAND ${CORVANE_CONVERT} ${PROJECT_SOURCE_DIR}/resources/icon.png
    -define icon:auto-resize=64,48,32,16 ${_resources}/corvaneboot.ico
  COMMAND ${CORVANE_CONVERT} ${PROJECT_SOURCE_DIR}/resources/background.jpg
    -type TrueColor BMP3:${_resources}/background.bmp
  DEPENDS ${PROJECT_SOURCE_DIR}/resources/icon.png ${PROJECT_SOURCE_DIR}/resources/background.jpg
  VERBATIM)
set_source_files_properties(${PROJECT_SOURCE_DIR}/resources/corvaneboot.rc PROPERTIES
  OBJECT_DEPENDS "${_resources}/corvaneboot.ico;${_resources}/background.bmp")
add_library(corvane_window_win32 STATIC ${_src}/ui/main_window_win32.cpp
  ${_src}/ui/program_text_win32.cpp)
target_link_libraries(corvane_window_win32 PUBLIC corvane_ui_common PRIVATE comctl32 gdi32)
add_executable(corvaneboot WIN32 ${_src}/ui/corvaneboot_win32_main.cpp
  ${PROJECT_SOURCE_DIR}/resources/corvaneboot.rc)
target_include_directories(corvaneboot PRIVATE ${_resources})
target_link_libraries(corvaneboot PRIVATE corvane_window_win32 corvane_version)
corvane_windows_program(corvaneboot "CorvaneBoot launcher" WINDOW)

# GoogleTest from Debian's sources, built with this toolchain.
set(CORVANE_GTEST_SOURCE /usr/src/googletest CACHE PATH "GoogleTest sources")
set(BUILD_GMOCK OFF CACHE BOOL "" FORCE)
set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
add_subdirectory(${CORVANE_GTEST_SOURCE} ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL)

set(_tests ${CMAKE_CURRENT_SOURCE_DIR}/tests)
add_library(corvane_test_support STATIC ${_tests}/support/test_support.cpp)
# The tests' socket helpers keep Winsock's SOCKET in the int they use for a
# POSIX descriptor (Winsock handles fit 32 bits); every call hands it back
# as a SOCKET, which -Wsign-conversion would flag at each one.
set_source_files_properties(${_tests}/support/test_support.cpp ${_tests}/net/fault_server.cpp
                            PROPERTIES COMPILE_OPTIONS -Wno-sign-conversion)
target_include_directories(corvane_test_support PUBLIC ${_tests})
target_link_libraries(corvane_test_support PUBLIC corvane_core GTest::gtest ws2_32)

# corvane_add_windows_tests(<name> [WINDOW] SOURCES ... LIBS ...): build-windows/bin/<name>.exe,
# with the resources of corvane_windows_program (WINDOW: the window's).
# They run under wine (scripts/test-windows.sh), not through CTest.
function(corvane_add_windows_tests name)
  cmake_parse_arguments(ARG "WINDOW" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  set(_window "")
  if(ARG_WINDOW)
    set(_window WINDOW)
  endif()
  target_link_libraries(${name} PRIVATE corvane_test_support ${ARG_LIBS} GTest::gtest_main)
  corvane_windows_program(${name} "CorvaneBoot tests" ${_window})
endfunction()

corvane_add_windows_tests(pack_tests SOURCES
  ${_tests}/pack/my_streams_test.cpp ${_tests}/platform/zlib_codec_test.cpp
  ${_tests}/platform/whole_inflate_test.cpp)

file(GLOB _platform_tests CONFIGURE_DEPENDS ${_tests}/platform/*_win32_test.cpp)
corvane_add_windows_tests(platform_win32_tests SOURCES ${_platform_tests}
  ${_tests}/platform/md5_test.cpp ${_tests}/platform/publisher_crypto_test.cpp
  ${_tests}/platform/kept_pool_test.cpp ${_tests}/platform/transfer_set_test.cpp
  ${_tests}/net/fault_server.cpp LIBS corvane_link)

# The link suite's own tests over WinINet against the scripted local server,
# and the tests against the reference server (a Linux program the test stage
# starts; its port comes in CORVANE_SERVER_PORT).
file(GLOB _link_tests CONFIGURE_DEPENDS ${_tests}/net/*_win32_test.cpp)
corvane_add_windows_tests(link_win32_tests SOURCES ${_link_tests}
  ${_tests}/net/post_server_request_test.cpp ${_tests}/net/response_reader_test.cpp
  ${_tests}/net/check_connect_thread_test.cpp ${_tests}/net/header_field_test.cpp
  ${_tests}/net/fault_server.cpp ${_tests}/sync/download_texts_test.cpp LIBS corvane_link)

# The window's own tests (layout, tab order, the entry's filling and posted
# click, what a failed start shows, the log's place, every program's version
# resource and manifest); they need a display
# and run under Xvfb in scripts/windows-window-test.sh.
corvane_add_windows_tests(window_win32_tests WINDOW SOURCES ${_tests}/ui/main_window_win32_test.cpp
  ${_tests}/ui/window_texts_test.cpp ${_tests}/ui/window_entry_test.cpp
  ${_tests}/ui/launcher_log_win32_test.cpp
  ${_tests}/ui/program_resources_win32_test.cpp ${_tests}/net/fault_server.cpp
  ${PROJECT_SOURCE_DIR}/resources/corvaneboot.rc
  LIBS corvane_window_win32 corvane_version version)
target_include_directories(window_win32_tests PRIVATE ${_resources})

# The app suite's tests that mean the same on Windows. Left out:
# data_folder_test.cpp and browser_base_folder_test.cpp (they steer the
# folders through HOME and XDG variables; the Windows data folders and
# special folders are checked in platform_win32_tests), parameter_stamp_test
# and publication_sign_test (they run the tools as child processes through
# fork; stamping a PE image is tested on Linux, and the signer is Linux-only).
corvane_add_windows_tests(app_tests SOURCES
  ${_tests}/app/launch_params_test.cpp ${_tests}/app/special_folders_test.cpp
  ${_tests}/app/tool_command_line_test.cpp LIBS corvane_tool_command_line)
target_compile_definitions(app_tests PRIVATE
  CORVANE_DEFAULT_SERVER_ADDRESS="${CORVANE_DEFAULT_SERVER_ADDRESS}")
# The download's main paths against the Linux reference server that the test
# stage runs (CORVANE_SERVER_PORT, CORVANE_SERVER_ROOT). The other download
# tests wrap the server's handlers in the test's own process, kill child
# processes or hold files with running POSIX programs.
corvane_add_windows_tests(sync_tests SOURCES ${_tests}/sync/download_basics_test.cpp
  ${_tests}/support/reference_server.cpp LIBS corvane_link)
