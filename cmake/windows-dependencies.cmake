# Dependencies of the Windows cross build (toolchain cmake/mingw-w64.cmake).
# The Linux build finds them as installed Debian packages; here they come from:
#   OpenSSL        the static mingw-w64 build scripts/setup-windows.sh makes,
#                  named by OPENSSL_ROOT_DIR
#   nlohmann-json  Debian's headers (header-only, so one copy serves both)
#   GoogleTest     Debian's sources in /usr/src/googletest, built here with the
#                  cross compiler

if(NOT OPENSSL_ROOT_DIR)
  message(FATAL_ERROR "The Windows build needs OPENSSL_ROOT_DIR: the prefix scripts/setup-windows.sh prints")
endif()
set(OPENSSL_USE_STATIC_LIBS ON)
find_package(OpenSSL 3 REQUIRED)
# FindOpenSSL adds ws2_32 and crypt32 for a static Windows OpenSSL. OpenSSL's
# own list (lib/pkgconfig/libcrypto.pc) has gdi32 too, and its fatal-error and
# event-log reporting calls into user32 and advapi32.
set_property(TARGET OpenSSL::Crypto APPEND PROPERTY
             INTERFACE_LINK_LIBRARIES ws2_32 gdi32 crypt32 user32 advapi32)

# Debian's package config for nlohmann-json lives outside the target's tree,
# so it is looked up in /usr directly. Its target names /usr/include, which must
# never reach a mingw compile line (glibc's headers there would shadow the
# target's own), so the target is pointed at a directory in the build tree
# that holds only a link to the nlohmann/ headers.
find_package(nlohmann_json 3 REQUIRED PATHS /usr NO_DEFAULT_PATH NO_CMAKE_FIND_ROOT_PATH)
get_target_property(_korvale_json_includes nlohmann_json::nlohmann_json INTERFACE_INCLUDE_DIRECTORIES)
find_path(KORVALE_NLOHMANN_JSON_INCLUDE_DIR nlohmann/json.hpp
          PATHS ${_korvale_json_includes} NO_DEFAULT_PATH NO_CMAKE_FIND_ROOT_PATH)
if(NOT KORVALE_NLOHMANN_JSON_INCLUDE_DIR)
  message(FATAL_ERROR "nlohmann/json.hpp not found in ${_korvale_json_includes}")
endif()
set(_korvale_json_dir ${CMAKE_BINARY_DIR}/nlohmann_json-include)
file(MAKE_DIRECTORY ${_korvale_json_dir})
file(CREATE_LINK ${KORVALE_NLOHMANN_JSON_INCLUDE_DIR}/nlohmann ${_korvale_json_dir}/nlohmann SYMBOLIC)
set_target_properties(nlohmann_json::nlohmann_json PROPERTIES INTERFACE_INCLUDE_DIRECTORIES ${_korvale_json_dir})

# GoogleTest, built only when a test needs it; it names its targets as
# find_package(GTest) does (GTest::gtest, GTest::gtest_main). It is built
# without our warning options.
set(KORVALE_GOOGLETEST_SOURCE_DIR /usr/src/googletest CACHE PATH "GoogleTest sources for the Windows build")
set(BUILD_GMOCK OFF CACHE BOOL "Builds the googlemock subproject")
set(INSTALL_GTEST OFF CACHE BOOL "Enable installation of googletest")
get_directory_property(_korvale_compile_options COMPILE_OPTIONS)
set_directory_properties(PROPERTIES COMPILE_OPTIONS "")
add_subdirectory(${KORVALE_GOOGLETEST_SOURCE_DIR} ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL)
set_directory_properties(PROPERTIES COMPILE_OPTIONS "${_korvale_compile_options}")
foreach(_korvale_gtest gtest gtest_main)
  if(NOT TARGET GTest::${_korvale_gtest})
    add_library(GTest::${_korvale_gtest} ALIAS ${_korvale_gtest})
  endif()
endforeach()

# Test discovery runs the test programs, which here means wine: do it when
# CTest runs (scripts/build-windows.sh --test starts wine first), not as a
# build step.
set(CMAKE_GTEST_DISCOVER_TESTS_DISCOVERY_MODE PRE_TEST)
