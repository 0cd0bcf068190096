# Writes korvale-tunnel.txt, the agent's manual page as plain text for the
# Windows zip (CRLF line endings), and the roff page it is rendered from. Run
# at build time by the korvale_manual_text target:
#   cmake -DSOURCE_DIR=... -DBASE_VERSION=... -DPYTHON=python3 -DGROFF=groff
#         -DRELAY_HOST=... -DPAGE=.../korvale-tunnel.1 -DOUTPUT=.../korvale-tunnel.txt
#         -P write-manual-text.cmake
# It is the page the Linux build makes (packaging/man/korvale-tunnel.1.in), but
# the cross-built .exe cannot run here to list its options: gen-man-page.py
# reads them from the agent's source (the Linux build checks that this reading
# matches the program's own -h). RELAY_HOST is KORVALE_DEFAULT_RELAY_HOST, which
# -server's default is made of. The page's version is what the .exe prints for
# -version, as on Linux: the short hash of the revision built, with "-dirty"
# for a tree with uncommitted changes (cmake/version.cmake), here taken from
# the package version, which names the same revision.
include(${CMAKE_CURRENT_LIST_DIR}/../../cmake/package_version.cmake)
korvale_package_version("${SOURCE_DIR}" "${BASE_VERSION}" package_version date)
set(version "unknown")
if(package_version MATCHES "\\+git[0-9]+\\.([0-9a-f]+)(\\.dirty)?$")
  set(version "${CMAKE_MATCH_1}")
  if(CMAKE_MATCH_2)
    string(APPEND version "-dirty")
  endif()
endif()
execute_process(
  COMMAND "${PYTHON}" "${SOURCE_DIR}/packaging/man/gen-man-page.py"
          --usage-source "${SOURCE_DIR}/cmd/korvale-tunnel/front_end.cc"
          --define "KORVALE_DEFAULT_RELAY_HOST=${RELAY_HOST}"
          --program-name korvale-tunnel.exe --version-text "${version}"
          --template "${SOURCE_DIR}/packaging/man/korvale-tunnel.1.in" --output "${PAGE}"
          --text-output "${OUTPUT}" --groff "${GROFF}" --source-dir "${SOURCE_DIR}"
  RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "could not write ${OUTPUT} (gen-man-page.py exited with ${status})")
endif()
