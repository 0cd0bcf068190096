# Writes the package's Debian changelog (one entry for this build, naming the
# source revision) and its gzip -9n copy; leaves them untouched when the text
# is unchanged. Run at build time:
#   cmake -DSOURCE_DIR=... -DBASE_VERSION=... -DMAINTAINER=... -DOUTPUT=.../changelog
#         -DGZIP=gzip -P write-changelog.cmake
include(${CMAKE_CURRENT_LIST_DIR}/../../cmake/package_version.cmake)
korvale_package_version("${SOURCE_DIR}" "${BASE_VERSION}" version date)
set(revision "an unknown source revision")
if(version MATCHES "\\+git[0-9]+\\.([0-9a-f]+)")
  set(revision "the source revision ${CMAKE_MATCH_1}")
endif()
set(content "korvale-tunnel (${version}) unstable; urgency=medium

  * Built from ${revision}.
  * An upgrade restarts the running korvale-tunnel@ instances and the relay
    (try-restart); removing the package stops them.
  * New command korvale-tunnel-status: lists the korvale-tunnel@ instances
    (running, failed or only enabled) with their state and the public address
    each announced since it last started.
  * korvale-relay.service keeps its tunnels in /var/lib/korvale-relay
    (tokens hashed), so agents get their addresses back after a restart;
    korvale-relay has --state-file and --proxy-protocol (v1 or v2), and its
    certificate errors name the cause.

 -- ${MAINTAINER}  ${date}
")
if(EXISTS "${OUTPUT}")
  file(READ "${OUTPUT}" old)
endif()
if(NOT "${old}" STREQUAL "${content}" OR NOT EXISTS "${OUTPUT}.gz")
  file(WRITE "${OUTPUT}" "${content}")
  execute_process(COMMAND "${GZIP}" -9nkf "${OUTPUT}" RESULT_VARIABLE status)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "gzip ${OUTPUT} failed")
  endif()
endif()
