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

add_executable(corvaneboot-cli ${_src}/ui/cli_main.cpp)
target_link_libraries(corvaneboot-cli PRIVATE corvane_cli)

# Published as the server's Nimbara.exe by the tests and the demo.
add_executable(nimbara-demo ${_src}/ui/demo_browser_win32_main.cpp)
target_link_libraries(nimbara-demo PRIVATE corvane_pack)

add_subdirectory(tools)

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
add_library(corvane_window_win32 STATIC ${_src}/ui/main_window_win32.cpp)
target_link_libraries(corvane_window_win32 PUBLIC corvane_ui_common PRIVATE comctl32 gdi32)
add_executable(corvaneboot WIN32 ${_src}/ui/corvaneboot_win32_main.cpp
  ${PROJECT_SOURCE_DIR}/resources/corvaneboot.rc)
target_include_directories(corvaneboot PRIVATE ${_resources})
target_link_libraries(corvaneboot PRIVATE corvane_window_win32 corvane_version)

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

# corvane_add_windows_tests(<name> SOURCES ... LIBS ...): build-windows/bin/<name>.exe.
# They run under wine (scripts/test-windows.sh), not through CTest.
function(corvane_add_windows_tests name)
  cmake_parse_arguments(ARG "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE corvane_test_support ${ARG_LIBS} GTest::gtest_main)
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
# click, what a failed start shows, the log's place); they need a display
# and run under Xvfb in scripts/windows-window-test.sh.
corvane_add_windows_tests(window_win32_tests SOURCES ${_tests}/ui/main_window_win32_test.cpp
  ${_tests}/ui/window_texts_test.cpp ${_tests}/ui/launcher_log_win32_test.cpp
  ${PROJECT_SOURCE_DIR}/resources/corvaneboot.rc LIBS corvane_window_win32)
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
