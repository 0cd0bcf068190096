# The package version: the project's version, then "+git", the source
# revision's commit time in UTC (YYYYMMDDhhmmss, so that later revisions sort
# later) and its short hash, then ".dirty" when tracked files had uncommitted
# changes: 0.1.0+git20260105143000.1a2b3c4d. Outside a git checkout it is the
# project's version alone. The program's own version text (cmake/version.cmake)
# is the short hash of the same revision.
#
# korvale_package_version(SOURCE_DIR BASE_VERSION VERSION_VAR DATE_VAR)
# sets VERSION_VAR to that version and DATE_VAR to the commit time in the
# Debian changelog's form (RFC 5322), or the build time (SOURCE_DATE_EPOCH
# when set) outside git.
function(korvale_package_version source_dir base version_var date_var)
  set(version "${base}")
  string(TIMESTAMP date "%a, %d %b %Y %H:%M:%S +0000" UTC)
  find_package(Git QUIET)
  if(GIT_FOUND)
    execute_process(
      COMMAND ${CMAKE_COMMAND} -E env TZ=UTC LC_ALL=C
              ${GIT_EXECUTABLE} log -1 --abbrev=8
              "--format=%cd %h" "--date=format-local:%Y%m%d%H%M%S"
      WORKING_DIRECTORY "${source_dir}"
      OUTPUT_VARIABLE log OUTPUT_STRIP_TRAILING_WHITESPACE
      RESULT_VARIABLE log_status ERROR_QUIET)
    execute_process(
      COMMAND ${CMAKE_COMMAND} -E env TZ=UTC LC_ALL=C
              ${GIT_EXECUTABLE} log -1 "--date=format-local:%a, %d %b %Y %H:%M:%S +0000" --format=%cd
      WORKING_DIRECTORY "${source_dir}"
      OUTPUT_VARIABLE commit_date OUTPUT_STRIP_TRAILING_WHITESPACE
      RESULT_VARIABLE date_status ERROR_QUIET)
    if(log_status EQUAL 0 AND date_status EQUAL 0 AND log MATCHES "^([0-9]+) ([0-9a-f]+)$")
      set(version "${base}+git${CMAKE_MATCH_1}.${CMAKE_MATCH_2}")
      set(date "${commit_date}")
      execute_process(COMMAND ${GIT_EXECUTABLE} status --porcelain --untracked-files=no
                      WORKING_DIRECTORY "${source_dir}"
                      OUTPUT_VARIABLE changes OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
      if(changes)
        string(APPEND version ".dirty")
      endif()
    endif()
  endif()
  set(${version_var} "${version}" PARENT_SCOPE)
  set(${date_var} "${date}" PARENT_SCOPE)
endfunction()
