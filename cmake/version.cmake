# The version text is the short source revision, with "-dirty" when the tree had
# uncommitted changes. It is recomputed on every build so it never goes stale.
set(KORVALE_VERSION_FILE ${CMAKE_BINARY_DIR}/generated/version.cc)
add_custom_target(korvale_version_file
  COMMAND ${CMAKE_COMMAND}
          -DSOURCE_DIR=${CMAKE_SOURCE_DIR}
          -DOUTPUT=${KORVALE_VERSION_FILE}
          -P ${CMAKE_SOURCE_DIR}/cmake/write_version.cmake
  BYPRODUCTS ${KORVALE_VERSION_FILE}
  COMMENT "Stamping the source revision")
