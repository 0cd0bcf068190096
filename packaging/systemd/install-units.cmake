# Installs the systemd units and the sample environment files with the paths of
# this installation filled in. It runs at install time (cmake --install, cpack),
# so the paths follow the prefix used then, even when it is not the one
# configured (cmake --install --prefix). The CMakeLists.txt beside this file
# sets the KORVALE_* variables it reads.

# An install directory as an absolute path, by the rules of GNUInstallDirs:
# the system configuration directory of /usr is /etc, that of /opt/NAME is
# /etc/opt/NAME.
function(korvale_full_dir out dir)
  set(prefix "${CMAKE_INSTALL_PREFIX}")
  string(REGEX REPLACE "/+$" "" prefix "${prefix}")
  if(IS_ABSOLUTE "${dir}")
    set(full "${dir}")
  elseif(ARGN STREQUAL "system" AND (prefix STREQUAL "" OR prefix STREQUAL "/usr"))
    set(full "/${dir}")
  elseif(ARGN STREQUAL "system" AND prefix MATCHES "^/opt/")
    set(full "/${dir}${prefix}")
  else()
    set(full "${prefix}/${dir}")
  endif()
  set(${out} "${full}" PARENT_SCOPE)
endfunction()

korvale_full_dir(BINDIR "${KORVALE_BINDIR}")
korvale_full_dir(SYSCONFDIR "${KORVALE_SYSCONFDIR}" system)
korvale_full_dir(unit_dir "${KORVALE_UNIT_DIR}")
korvale_full_dir(examples_dir "${KORVALE_DOCDIR}/examples")
set(EXAMPLESDIR "${examples_dir}")
# The user unit goes where a user manager looks: lib/systemd/user under /usr,
# as Debian keeps them, else share/systemd/user ($XDG_DATA_HOME/systemd/user
# for the prefix ~/.local, $XDG_DATA_DIRS for /usr/local).
set(user_dir "${KORVALE_USER_UNIT_DIR}")
if(user_dir STREQUAL "")
  string(REGEX REPLACE "/+$" "" prefix "${CMAKE_INSTALL_PREFIX}")
  if(prefix STREQUAL "/usr")
    set(user_dir "lib/systemd/user")
  else()
    set(user_dir "share/systemd/user")
  endif()
endif()
korvale_full_dir(user_unit_dir "${user_dir}")

set(units)
foreach(unit korvale-tunnel@.service korvale-relay.service)
  configure_file("${KORVALE_SOURCE}/${unit}.in" "${KORVALE_BINARY}/${unit}" @ONLY)
  list(APPEND units "${KORVALE_BINARY}/${unit}")
endforeach()
configure_file("${KORVALE_SOURCE}/user/korvale-tunnel@.service.in" "${KORVALE_BINARY}/user/korvale-tunnel@.service" @ONLY)
set(examples)
foreach(example korvale-tunnel.conf korvale-relay.conf)
  configure_file("${KORVALE_SOURCE}/${example}.in" "${KORVALE_BINARY}/${example}" @ONLY)
  list(APPEND examples "${KORVALE_BINARY}/${example}")
endforeach()
file(INSTALL DESTINATION "${unit_dir}" TYPE FILE FILES ${units})
file(INSTALL DESTINATION "${user_unit_dir}" TYPE FILE FILES "${KORVALE_BINARY}/user/korvale-tunnel@.service")
file(INSTALL DESTINATION "${examples_dir}" TYPE FILE FILES ${examples})
