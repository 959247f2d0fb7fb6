# Installing and packaging.
#
#   cmake --install build [--prefix DIR]       programs, man pages, icon,
#                                               .desktop file, systemd unit,
#                                               server settings, nginx examples
#   cmake -S . -B build -DCMAKE_INSTALL_PREFIX=/usr && cd build && cpack -G DEB
#
# The unit and the settings name the installed paths, so configure with the
# prefix the package or the machine uses (/usr for the Debian package: the
# settings then land in /etc/corvane/).

include(GNUInstallDirs)

set(CORVANE_INSTALL_BINDIR ${CMAKE_INSTALL_FULL_BINDIR})
set(CORVANE_CONFIG_DIR ${CMAKE_INSTALL_FULL_SYSCONFDIR}/corvane)
set(CORVANE_CONFIG_FILE ${CORVANE_CONFIG_DIR}/corvane-server.conf)
set(_packaging ${PROJECT_SOURCE_DIR}/packaging)

foreach(program corvaneboot corvaneboot-cli corvaneboot-stamp corvaneboot-sign nimbara-demo
                corvane-server)
  if(TARGET ${program})
    install(TARGETS ${program} RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
  endif()
endforeach()

install(FILES ${_packaging}/man/corvaneboot.1 ${_packaging}/man/corvaneboot-cli.1
              ${_packaging}/man/corvaneboot-stamp.1 ${_packaging}/man/corvaneboot-sign.1
              ${_packaging}/man/nimbara-demo.1
        DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
install(FILES ${_packaging}/man/corvane-server.8 DESTINATION ${CMAKE_INSTALL_MANDIR}/man8)

install(FILES ${_packaging}/corvaneboot.desktop DESTINATION ${CMAKE_INSTALL_DATADIR}/applications)
install(FILES ${PROJECT_SOURCE_DIR}/resources/icon.png
        DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/64x64/apps RENAME corvaneboot.png)

configure_file(${_packaging}/corvane-server.service.in
               ${CMAKE_CURRENT_BINARY_DIR}/packaging/corvane-server.service @ONLY)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/packaging/corvane-server.service
        DESTINATION lib/systemd/system)
install(FILES ${_packaging}/corvane-server.conf DESTINATION ${CORVANE_CONFIG_DIR})
install(FILES ${_packaging}/nginx/corvane-proxy.conf ${_packaging}/nginx/corvane-scale-out.conf
        DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/corvaneboot/examples)

# The Debian package. Its dependencies come from the programs' libraries
# (dpkg-shlibdeps); the maintainer scripts stop, disable and clean up the
# service on removal and never start it on installation.
set(CPACK_PACKAGE_NAME corvaneboot)
set(CPACK_PACKAGE_VENDOR "Corvane")
set(CPACK_PACKAGE_CONTACT "Corvane administrators <root@localhost>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY
    "Corvane launcher and its reference server")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGING_INSTALL_PREFIX ${CMAKE_INSTALL_PREFIX})
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION
    "The desktop launcher of the Corvane web information system (window and\n\
terminal front end), the tool that stamps a launcher with its server, a demo\n\
browser, and corvane-server, the reference server that publishes the browser,\n\
with its systemd unit.")
configure_file(${_packaging}/debian/conffiles.in ${CMAKE_CURRENT_BINARY_DIR}/packaging/conffiles
               @ONLY)
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
    ${CMAKE_CURRENT_BINARY_DIR}/packaging/conffiles ${_packaging}/debian/postinst
    ${_packaging}/debian/prerm ${_packaging}/debian/postrm)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
set(CPACK_STRIP_FILES ON)
include(CPack)
