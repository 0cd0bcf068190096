# Packages made with CPack from the install rules:
#   Linux:   cpack -G DEB   korvale-tunnel_<version>_<arch>.deb
#   Windows: cpack -G ZIP   korvale-tunnel-<version>-windows-x86_64.zip
# (run in the build directory after building it). The version comes from
# cmake/package_version.cmake, computed when cpack runs
# (cmake/cpack-project-config.cmake.in), so that it names the revision built.

include(${CMAKE_CURRENT_LIST_DIR}/package_version.cmake)
korvale_package_version(${PROJECT_SOURCE_DIR} ${PROJECT_VERSION} KORVALE_PACKAGE_VERSION _date)

set(CPACK_PACKAGE_NAME korvale-tunnel)
set(CPACK_PACKAGE_VENDOR "The korvale-tunnel authors")
set(CPACK_PACKAGE_VERSION ${KORVALE_PACKAGE_VERSION})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "tunnel agent that makes a home game server reachable through a relay")
set(CPACK_PACKAGE_CONTACT "${KORVALE_PACKAGE_MAINTAINER}")
set(CPACK_RESOURCE_FILE_LICENSE ${PROJECT_SOURCE_DIR}/LICENSE)
set(CPACK_STRIP_FILES ON)
set(CPACK_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS
    OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
set(CPACK_PROJECT_CONFIG_FILE ${CMAKE_BINARY_DIR}/CPackProjectConfig.cmake)
configure_file(${CMAKE_CURRENT_LIST_DIR}/cpack-project-config.cmake.in ${CPACK_PROJECT_CONFIG_FILE} @ONLY)

if(KORVALE_WINDOWS_CROSS)
  set(CPACK_GENERATOR ZIP)
  set(CPACK_SYSTEM_NAME windows-x86_64)
  # The files at the zip's top: unpacked into the folder the README names
  # (Explorer's "Extract All" into a folder typed there), they are where it
  # says, and a newer zip unpacked over them keeps a scheduled task's path.
  set(CPACK_INCLUDE_TOPLEVEL_DIRECTORY OFF)
  set(CPACK_ARCHIVE_COMPONENT_INSTALL OFF)
  set(CPACK_COMPONENTS_ALL runtime)
else()
  set(CPACK_GENERATOR DEB)
  # One package holding the runtime and the Debian files (the copyright file
  # stands for LICENSE there).
  set(CPACK_DEB_COMPONENT_INSTALL ON)
  set(CPACK_COMPONENTS_GROUPING ALL_COMPONENTS_IN_ONE)
  set(CPACK_COMPONENTS_ALL runtime debian)
  # Installed with DESTDIR into the staging tree, so that the install-time
  # paths written into the systemd units are the package's own.
  set(CPACK_SET_DESTDIR ON)
  set(CPACK_INSTALL_PREFIX /usr)
  set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
  set(CPACK_DEBIAN_PACKAGE_NAME korvale-tunnel)
  set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
  set(CPACK_DEBIAN_PACKAGE_SECTION net)
  set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
  set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${KORVALE_PACKAGE_MAINTAINER}")
  # The synopsis is CPACK_PACKAGE_DESCRIPTION_SUMMARY; this is the rest.
  set(CPACK_DEBIAN_PACKAGE_DESCRIPTION
"korvale-tunnel runs next to a game server on a home network and makes it
reachable from the internet through a public relay, without opening any port
at home. It keeps one control connection to the relay and joins each player's
connection to a new connection to the local server, optionally with TLS to the
relay.
.
The package also holds korvale-relay, a small relay to try the agent with, and
systemd units: korvale-tunnel@.service runs one agent per game server, with its
options in /etc/korvale-tunnel/NAME.conf, and korvale-relay.service the relay.")
  # Dependencies from the programs' shared libraries (dpkg-shlibdeps), the
  # OpenSSL runtime among them.
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
  set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
      ${PROJECT_SOURCE_DIR}/packaging/debian/postinst ${PROJECT_SOURCE_DIR}/packaging/debian/prerm
      ${PROJECT_SOURCE_DIR}/packaging/debian/postrm)
  set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
endif()

include(CPack)
