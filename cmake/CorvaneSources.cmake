# The project's libraries: one per source folder, one floor each, lowest
# first (docs/layers.md):
#
#   corvane_base      base/      coding, UTF-8/UTF-16, wire constants, errors
#   corvane_platform  platform/  files, folders, processes, digests, codecs,
#                                HTTP transport (the only floor that names
#                                zlib, libdeflate, OpenSSL, libcurl and POSIX
#                                calls)
#   corvane_pack      pack/      byte formats and packing
#   corvane_app       app/       launch parameters, special folders, data folder
#   corvane_net       net/       the server link
#   corvane_sync      sync/      bringing a local file up to date
#   corvane_launcher  launcher/  the start sequence and launch string
#   corvane_ui_common ui/        what both front ends share: log, progress line,
#                                the windows' entry steps and failure texts
#   corvane_cli       ui/        the terminal front end
#   corvane_window    ui/        the Qt window
#
# A floor links only the floors below it, and it sees only their headers: each
# library's include root (build/floors/<folder>/) holds nothing but a link to
# its own folder, and a library inherits the roots of the libraries it links.
# An include of a higher floor therefore fails to compile.
#
# Files named *_main.cpp are program entries and belong to no library.
# Each system takes its own platform files: *_win32.cpp on Windows (with the
# WinINet transport and the CNG digests), *_posix.cpp, *_curl.cpp,
# *_openssl.cpp and *_libdeflate.cpp elsewhere; the others serve both.

set(_src ${CMAKE_CURRENT_SOURCE_DIR}/src)
set(_floor_roots ${CMAKE_BINARY_DIR}/floors)

# The include root of one folder: <build>/floors/<folder>/<folder> -> src/<folder>.
function(corvane_floor_root folder out_var)
  set(root ${_floor_roots}/${folder})
  if(NOT EXISTS ${root}/${folder})
    file(MAKE_DIRECTORY ${root})
    file(CREATE_LINK ${_src}/${folder} ${root}/${folder} SYMBOLIC)
  endif()
  set(${out_var} ${root} PARENT_SCOPE)
endfunction()

# The library sources of one folder.
function(corvane_floor_sources folder out_var)
  file(GLOB sources CONFIGURE_DEPENDS ${_src}/${folder}/*.cpp)
  if(WIN32)
    list(FILTER sources EXCLUDE REGEX "(_main|_posix|_curl|_openssl|_libdeflate)\\.cpp$")
  else()
    list(FILTER sources EXCLUDE REGEX "(_main|_win32)\\.cpp$")
  endif()
  set(${out_var} ${sources} PARENT_SCOPE)
endfunction()

# corvane_add_floor(<library> <folder> SOURCES ... [BELOW lower libraries...])
function(corvane_add_floor library folder)
  cmake_parse_arguments(ARG "" "" "SOURCES;BELOW" ${ARGN})
  corvane_floor_root(${folder} root)
  add_library(${library} STATIC ${ARG_SOURCES})
  target_include_directories(${library} PUBLIC ${root})
  target_link_libraries(${library} PUBLIC ${ARG_BELOW})
endfunction()

foreach(folder base platform pack app net sync launcher ui)
  corvane_floor_sources(${folder} _${folder})
endforeach()

corvane_add_floor(corvane_base base SOURCES ${_base})

corvane_add_floor(corvane_platform platform SOURCES ${_platform} BELOW corvane_base)
if(WIN32)
  target_link_libraries(corvane_platform PUBLIC ZLIB::ZLIB Threads::Threads
                                         PRIVATE wininet bcrypt shell32 psapi)
else()
  target_link_libraries(corvane_platform PUBLIC ZLIB::ZLIB Threads::Threads
                                         PRIVATE OpenSSL::Crypto CURL::libcurl PkgConfig::DEFLATE)
endif()

corvane_add_floor(corvane_pack pack SOURCES ${_pack} BELOW corvane_platform)

corvane_add_floor(corvane_app app SOURCES ${_app} BELOW corvane_pack)
# The launcher setting of a program that runs outside any bin folder (a
# program in PREFIX/bin reads the one of its own prefix).
include(GNUInstallDirs)
target_compile_definitions(corvane_app PRIVATE
  CORVANE_LAUNCHER_CONF="${CMAKE_INSTALL_FULL_SYSCONFDIR}/corvaneboot/launcher.conf"
  CORVANE_DEFAULT_SERVER_ADDRESS="${CORVANE_DEFAULT_SERVER_ADDRESS}"
  CORVANE_DEFAULT_PUBLISHER_KEY="${CORVANE_DEFAULT_PUBLISHER_KEY}")

corvane_add_floor(corvane_net net SOURCES ${_net} BELOW corvane_app)
corvane_add_floor(corvane_sync sync SOURCES ${_sync} BELOW corvane_net)
corvane_add_floor(corvane_launcher launcher SOURCES ${_launcher} BELOW corvane_sync)

# The front ends share ui/ but not each other: the terminal one never links Qt.
# What both use (the launcher's log, the progress line, and what the two
# windows share) is a library of its own below them.
set(_ui_common ${_ui})
list(FILTER _ui_common INCLUDE REGEX "/(launcher_log|progress_line|window_entry|window_texts)\\.cpp$")
set(_ui_cli ${_ui})
list(FILTER _ui_cli INCLUDE REGEX "/cli_front_end\\.cpp$")
set(_ui_window ${_ui})
list(FILTER _ui_window EXCLUDE
     REGEX "/(cli_front_end|launcher_log|progress_line|window_entry|window_texts)\\.cpp$")
corvane_add_floor(corvane_ui_common ui SOURCES ${_ui_common} BELOW corvane_launcher)
corvane_add_floor(corvane_cli ui SOURCES ${_ui_cli} BELOW corvane_ui_common)
target_link_libraries(corvane_cli PRIVATE corvane_version)
if(NOT WIN32)
  corvane_add_floor(corvane_window ui SOURCES ${_ui_window} BELOW corvane_ui_common)
  set_target_properties(corvane_window PROPERTIES AUTOMOC ON AUTORCC ON)
  target_link_libraries(corvane_window PUBLIC Qt6::Widgets)
endif()

# Shorthands for programs and tests that use a whole stack of floors.
add_library(corvane_core INTERFACE)
target_link_libraries(corvane_core INTERFACE corvane_app)
add_library(corvane_link INTERFACE)
target_link_libraries(corvane_link INTERFACE corvane_launcher)
