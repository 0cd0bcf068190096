# Writes README-Windows.txt (CRLF line endings) from README-Windows.txt.in with
# the package version filled in. It runs at install time, and cpack installs
# the files just after it has computed the same version for the zip's name
# (cmake/cpack-project-config.cmake.in), so the README always names the
# revision that the zip's folder names, even when the tree changed after the
# build was configured. packaging/CMakeLists.txt sets the KORVALE_* variables
# it reads: KORVALE_SOURCE_DIR, KORVALE_BASE_VERSION, KORVALE_README_TEMPLATE,
# KORVALE_README (the file written) and KORVALE_DEFAULT_RELAY_HOST (the
# template names it, as the default of -server).
include("${KORVALE_SOURCE_DIR}/cmake/package_version.cmake")
korvale_package_version("${KORVALE_SOURCE_DIR}" "${KORVALE_BASE_VERSION}" KORVALE_PACKAGE_VERSION _korvale_date)
configure_file("${KORVALE_README_TEMPLATE}" "${KORVALE_README}" @ONLY NEWLINE_STYLE CRLF)
message(STATUS "README-Windows.txt: version ${KORVALE_PACKAGE_VERSION}")
