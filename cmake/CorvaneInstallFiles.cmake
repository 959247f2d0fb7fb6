# The files of one part (see cmake/CorvaneInstall.cmake) whose place depends
# on the prefix of the installation under way, run by `cmake --install` and
# by cpack. Takes CORVANE_PART, CORVANE_PACKAGE, CORVANE_SOURCE_DIR,
# CORVANE_GENERATED_DIR and CORVANE_VERSION; CMAKE_INSTALL_PREFIX is the
# installation's (/usr for the packages). DESTDIR is added by file(INSTALL).

set(_prefix "${CMAKE_INSTALL_PREFIX}")
string(REGEX REPLACE "/+$" "" _prefix "${_prefix}")
# The settings folder of the prefix, as the GNU layout has it.
if(_prefix STREQUAL "" OR _prefix STREQUAL "/usr")
  set(_etc /etc)
  set(_unit_dir /lib/systemd/system)
elseif(_prefix MATCHES "^/opt/")
  set(_etc "/etc${_prefix}")
  set(_unit_dir "${_prefix}/lib/systemd/system")
else()
  set(_etc "${_prefix}/etc")
  set(_unit_dir "${_prefix}/lib/systemd/system")
endif()
set(_packaging "${CORVANE_SOURCE_DIR}/packaging")
set(_share "${_prefix}/share")
set(_doc "${_share}/doc/${CORVANE_PACKAGE}")
file(MAKE_DIRECTORY "${CORVANE_GENERATED_DIR}")

# Manual pages are installed compressed.
function(corvane_install_man section)
  foreach(page ${ARGN})
    execute_process(COMMAND gzip -9n -c "${_packaging}/man/${page}"
                    OUTPUT_FILE "${CORVANE_GENERATED_DIR}/${page}.gz" RESULT_VARIABLE failed)
    if(failed)
      message(FATAL_ERROR "cannot compress the manual page ${page}")
    endif()
    file(INSTALL DESTINATION "${_share}/man/man${section}" TYPE FILE
         PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ
         FILES "${CORVANE_GENERATED_DIR}/${page}.gz")
  endforeach()
endfunction()

# The copyright file and the changelog every package carries.
configure_file("${_packaging}/debian/changelog.in" "${CORVANE_GENERATED_DIR}/changelog.Debian"
               @ONLY)
execute_process(COMMAND gzip -9n -f "${CORVANE_GENERATED_DIR}/changelog.Debian")
file(INSTALL DESTINATION "${_doc}" TYPE FILE
     PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ
     FILES "${_packaging}/debian/copyright" "${CORVANE_GENERATED_DIR}/changelog.Debian.gz")

set(_file_permissions PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
if(CORVANE_PART STREQUAL "server")
  set(CORVANE_INSTALL_BINDIR "${_prefix}/bin")
  set(CORVANE_CONFIG_FILE "${_etc}/corvane/corvane-server.conf")
  configure_file("${_packaging}/corvane-server.service.in"
                 "${CORVANE_GENERATED_DIR}/corvane-server.service" @ONLY)
  file(INSTALL DESTINATION "${_unit_dir}" TYPE FILE ${_file_permissions}
       FILES "${CORVANE_GENERATED_DIR}/corvane-server.service")
  file(INSTALL DESTINATION "${_etc}/corvane" TYPE FILE ${_file_permissions}
       FILES "${_packaging}/corvane-server.conf")
  file(INSTALL DESTINATION "${_doc}/examples" TYPE FILE ${_file_permissions}
       FILES "${_packaging}/nginx/corvane-proxy.conf" "${_packaging}/nginx/corvane-scale-out.conf")
  corvane_install_man(8 corvane-server.8)
elseif(CORVANE_PART STREQUAL "launcher")
  file(INSTALL DESTINATION "${_etc}/corvaneboot" TYPE FILE ${_file_permissions}
       FILES "${_packaging}/launcher.conf")
  file(INSTALL DESTINATION "${_share}/applications" TYPE FILE ${_file_permissions}
       FILES "${_packaging}/corvaneboot.desktop")
  file(INSTALL DESTINATION "${_share}/icons/hicolor/64x64/apps" TYPE FILE ${_file_permissions}
       RENAME corvaneboot.png FILES "${CORVANE_SOURCE_DIR}/resources/icon.png")
  corvane_install_man(1 corvaneboot.1 corvaneboot-cli.1 nimbara-demo.1)
elseif(CORVANE_PART STREQUAL "tools")
  corvane_install_man(1 corvaneboot-stamp.1 corvaneboot-sign.1)
endif()
