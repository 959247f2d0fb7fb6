# Installing and packaging.
#
#   cmake --install build [--prefix DIR]       programs, man pages, icon,
#                                               .desktop file, systemd unit,
#                                               settings, nginx examples
#   cd build && cpack -G DEB                    three Debian packages
#
# The packages install into /usr whatever prefix the build was configured
# with. The paths that depend on the prefix (the settings folder, the
# unit's folder, the paths the unit names) are worked out when the files are
# installed, from the prefix of that installation (cmake/CorvaneInstallFiles.cmake):
# prefix /usr puts the settings into /etc and the unit into
# /lib/systemd/system.
#
# The parts, each a package of its own:
#   server    corvane-server: the server, its unit, its settings (a
#             conffile), its manual page, the nginx examples; the
#             maintainer scripts of packaging/debian/
#   launcher  corvaneboot: the window, the terminal launcher, the demo
#             browser, the .desktop file and icon, the launcher setting
#             (a conffile), their manual pages
#   tools     corvaneboot-tools: corvaneboot-stamp, corvaneboot-sign and
#             their manual pages

include(GNUInstallDirs)

set(_packaging ${PROJECT_SOURCE_DIR}/packaging)
set(_generated ${CMAKE_CURRENT_BINARY_DIR}/packaging)

set(_programs_server corvane-server)
set(_programs_launcher corvaneboot corvaneboot-cli nimbara-demo)
set(_programs_tools corvaneboot-stamp corvaneboot-sign)
set(_package_server corvane-server)
set(_package_launcher corvaneboot)
set(_package_tools corvaneboot-tools)

foreach(part server launcher tools)
  foreach(program ${_programs_${part}})
    if(TARGET ${program})
      install(TARGETS ${program} RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT ${part})
    endif()
  endforeach()
  # The rest of the part's files, placed at installation time.
  install(CODE "set(CORVANE_PART ${part})
set(CORVANE_PACKAGE ${_package_${part}})
set(CORVANE_SOURCE_DIR \"${PROJECT_SOURCE_DIR}\")
set(CORVANE_GENERATED_DIR \"${_generated}/${part}\")
set(CORVANE_VERSION ${PROJECT_VERSION})
include(\"${PROJECT_SOURCE_DIR}/cmake/CorvaneInstallFiles.cmake\")"
          COMPONENT ${part})
endforeach()

# The Debian packages. Their dependencies come from the programs' libraries
# (dpkg-shlibdeps, per package); the server's maintainer scripts stop,
# disable and clean up the service on removal and never start it on
# installation.
set(CPACK_PACKAGE_NAME corvaneboot)
set(CPACK_PACKAGE_VENDOR "Corvane")
set(CPACK_PACKAGE_CONTACT "Corvane administrators <corvane@example.com>")
set(CPACK_DEBIAN_PACKAGE_MAINTAINER ${CPACK_PACKAGE_CONTACT})
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_DEBIAN_PACKAGE_RELEASE 1)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_INSTALL_PREFIX /usr)
# The installation sees the package's prefix (/usr) and writes below a
# staging folder through DESTDIR, so the unit names /usr/bin and /etc.
set(CPACK_SET_DESTDIR ON)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL server launcher tools)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
set(CPACK_DEBIAN_PACKAGE_HOMEPAGE "https://corvane.example.com/")
set(CPACK_STRIP_FILES ON)

set(CPACK_DEBIAN_SERVER_PACKAGE_NAME ${_package_server})
set(CPACK_DEBIAN_SERVER_DESCRIPTION
    "Corvane reference server: publishes the browser to the launchers
corvane-server answers the Corvane launchers: it tells them whether the
browser component is up to date and sends it in pieces, checked by their
digests. The package holds the server, its systemd unit (installed, not
enabled), its settings in /etc/corvane/corvane-server.conf and nginx
examples for running it behind a reverse proxy.")
set(CPACK_DEBIAN_LAUNCHER_PACKAGE_NAME ${_package_launcher})
set(CPACK_DEBIAN_LAUNCHER_DESCRIPTION
    "Corvane launcher: brings the Corvane browser up to date and starts it
corvaneboot shows a small window, brings the browser component up to date
from the company's Corvane server and starts it; corvaneboot-cli does the
same in a terminal. The server comes from the program's argument, from the
parameter blocks a deployer stamped into it, or from the system-wide
setting /etc/corvaneboot/launcher.conf, which the menu entry relies on. A
demo browser (nimbara-demo) is included.")
set(CPACK_DEBIAN_TOOLS_PACKAGE_NAME ${_package_tools})
set(CPACK_DEBIAN_TOOLS_DESCRIPTION
    "Corvane deployment tools: stamp launchers, sign publications
corvaneboot-stamp writes a server's parameter string and a publisher key
into copies of the Corvane launcher programs; corvaneboot-sign makes
publisher keys, signs the browser a server publishes and publishes it
with its signature in one step.")

# conffiles name the paths of the package (prefix /usr).
file(WRITE ${_generated}/control-server/conffiles "/etc/corvane/corvane-server.conf\n")
file(WRITE ${_generated}/control-launcher/conffiles "/etc/corvaneboot/launcher.conf\n")
set(CPACK_DEBIAN_SERVER_PACKAGE_CONTROL_EXTRA
    ${_generated}/control-server/conffiles ${_packaging}/debian/postinst
    ${_packaging}/debian/prerm ${_packaging}/debian/postrm)
set(CPACK_DEBIAN_LAUNCHER_PACKAGE_CONTROL_EXTRA ${_generated}/control-launcher/conffiles)
include(CPack)
